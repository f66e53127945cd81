// Test support of the audit upload: a daemon directory of the test's own with its audit
// folder and a trail over it, records kept through the trail's writer or put behind its back.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/socket_directory.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::support::testing {

class UploadFolder {
 public:
  explicit UploadFolder(const host::logging::LoggerFactory& loggers,
                        std::string path = std::string())
      : loggers_(loggers),
        path_(path.empty() ? dir_ / "db" : path),
        directory_(host::SocketDirectory::Open(path_, ::geteuid())),
        folder_(std::make_shared<AuditFolder>(directory_)) {
    OpenAgain();
  }

  const std::string& Path() const { return path_; }
  const std::shared_ptr<AuditFolder>& Folder() const { return folder_; }
  const std::shared_ptr<AuditTrail>& Trail() const { return trail_; }

  // A new trail over the folder, opened: it counts what the folder holds now.
  void OpenAgain() {
    trail_ = std::make_shared<AuditTrail>(folder_, std::make_shared<AuditTrailLog>(loggers_),
                                          std::make_shared<SystemAuditClock>());
    Drain();
  }
  // `n` more records kept through the trail (written as they come, the trail's queue being
  // shorter than that).
  void Keep(int n) {
    for (int i = 0; i < n; ++i) {
      trail_->Record(DeviceRemoved{});
      if (i % 500 == 499) Drain();
    }
    Drain();
  }
  void Record(AuditEvent event) {
    trail_->Record(std::move(event));
    Drain();
  }
  // Records numbered `first` to `last` written into the folder without the trail, each
  // padded to at least `size` bytes.
  void AppendBehindTheTrail(uint64_t first, uint64_t last = 0, size_t size = 0) {
    for (uint64_t n = first; n <= std::max(first, last); ++n) {
      std::string json = R"({"sequence":)" + std::to_string(n) + R"(,"type":"deviceRemoved")";
      if (json.size() + 12 < size)
        json += R"(,"pad":")" + std::string(size - json.size() - 10, 'x') + "\"";
      folder_->Append(n, json + "}");
    }
  }
  std::vector<AuditRecord> Records() const { return folder_->ReadAfter(0, 1'000'000, INT64_MAX); }
  // How many record files the folder holds: names only, so another process may remove files
  // meanwhile.
  size_t RecordFiles() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(path_ + "/audit")) {
      n += AuditFiles::TryParseName(e.path().filename().string()).has_value();
    }
    return n;
  }
  std::vector<std::string> Quarantined() const {
    std::vector<std::string> names;
    const std::string quarantine = path_ + "/" + std::string(AuditFiles::kQuarantine);
    if (!std::filesystem::exists(quarantine)) return names;
    for (const auto& e : std::filesystem::directory_iterator(quarantine)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  // Runs the trail's writer over what is queued: its last drain writes everything.
  void Drain() {
    base::CancellationSource stop;
    stop.Cancel();
    io_.Run([this, &stop] { return trail_->RunAsync(stop.Token()); });
  }

  host::testing::TempDir dir_;
  const host::logging::LoggerFactory& loggers_;
  std::string path_;
  std::shared_ptr<host::SocketDirectory> directory_;
  std::shared_ptr<AuditFolder> folder_;
  std::shared_ptr<AuditTrail> trail_;
  base::testing::IoThreads io_{1};
};

}  // namespace trd::daemon::support::testing
