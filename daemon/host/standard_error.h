// The daemon's standard error: the writer every text of the daemon goes through, the
// rotation of the log file launchd points descriptor 2 at, and the background part that
// checks it at start and every 60 seconds.
//
// Each text is one write to descriptor 2, so it lands in whatever file descriptor 2 names at
// that moment; the rotation moves descriptor 2 to a new file while the daemon runs, and no
// write is lost or lands in both files.
#pragma once

#include <array>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/logging/service_events.h"
#include "daemon/host/service_host.h"

namespace trd::daemon::host {

inline constexpr int64_t kRotationSize = 4194304;              // 4 MiB
inline constexpr int64_t kPreviousGenerationLimit = 33554432;  // 32 MiB

// Write-only bytes on one descriptor, which it never closes.
class StandardErrorStream {
 public:
  explicit StandardErrorStream(int fd = 2) : fd_(fd) {}
  void Write(const void* bytes, size_t count);
  int Descriptor() const { return fd_; }

 private:
  int fd_;
};

// The daemon's writer for standard error: each `Write` is written whole, at once, one at a
// time; nothing is held back.
class StandardErrorWriter final : public logging::TextWriter {
 public:
  explicit StandardErrorWriter(int fd = 2) : stream_(fd) {}
  void Write(std::string_view text) override;

 private:
  StandardErrorStream stream_;
  std::mutex mutex_;
};

struct StandardErrorLogs {
  static constexpr std::array<std::string_view, 2> kPaths = {
      "/var/log/com.qk.vrx.remote-desktop.daemon.log",
      "/var/log/com.qk.vrx.remote-desktop.daemon-dev.log",
  };
  // "<path without .log>.1.log".
  static std::string PreviousFile(std::string_view path);
};

class IStandardErrorRotation {
 public:
  virtual ~IStandardErrorRotation() = default;
  // 0: descriptor 2 isn't one of the daemon's log files; 1: it is, no rotation due; 2: rotated,
  // `previous` names the file that now holds the older lines.
  virtual int RotateIfDue(std::string& previous) = 0;
};

class StandardErrorRotation final : public IStandardErrorRotation {
 public:
  explicit StandardErrorRotation(
      std::vector<std::string> paths = {StandardErrorLogs::kPaths.begin(),
                                        StandardErrorLogs::kPaths.end()},
      int fd = 2)
      : paths_(std::move(paths)), fd_(fd) {}
  int RotateIfDue(std::string& previous) override;

 private:
  std::vector<std::string> paths_;
  int fd_;
};

class StandardErrorRotationService final : public BackgroundService {
 public:
  static constexpr std::chrono::seconds kPeriod{60};

  StandardErrorRotationService(asio::any_io_executor executor,
                               std::shared_ptr<IStandardErrorRotation> rotation,
                               const logging::LoggerFactory& loggers,
                               std::chrono::steady_clock::duration period = kPeriod);
  std::string_view Name() const override { return "StandardErrorRotationService"; }

  void LogRotated(std::string_view previous) const { log_.Log<"LogRotated">(previous); }
  void LogRotationFailed(const std::exception& failure) const {
    log_.LogWith<"LogRotationFailed">(failure);
  }

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  void CheckOnce();

  std::shared_ptr<IStandardErrorRotation> rotation_;
  logging::EventLog<logging::StandardErrorRotationServiceEvents> log_;
  std::chrono::steady_clock::duration period_;
};

}  // namespace trd::daemon::host
