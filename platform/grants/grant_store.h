#pragma once

// The privacy grants of this machine, as an administrator (or a test) set
// them: one file per grant in the store's folder, holding "allowed" or
// "denied". Only regular files owned by root and writable by nobody else
// count, in a folder of the same kind, so an unprivileged user can't grant
// anything. A missing or untrusted file reads as not granted.

#include <optional>
#include <string>

namespace trd::platform::grants {

enum class Grant { kScreenRecording, kAccessibility, kRemoteDesktop };

// The file name of a grant in the store: "screen-recording",
// "accessibility", "remote-desktop".
const char* FileName(Grant grant);
// The grant a consent service name stands for ("kTCCServiceScreenCapture",
// "kTCCServiceAccessibility", "kTCCServiceRemoteDesktop").
std::optional<Grant> FromServiceName(const std::string& service);

class GrantStore {
 public:
  // The folder of the machine's store: the environment's TRD_GRANTS_DIR when
  // set (tests), else the built-in folder.
  static std::string DefaultFolder();
  explicit GrantStore(std::string folder = DefaultFolder());

  const std::string& folder() const { return folder_; }
  bool IsGranted(Grant grant) const;
  // Writes the grant (root only); false when the file could not be written.
  bool Set(Grant grant, bool allowed) const;
  bool Clear(Grant grant) const;
  // Notes that a process asked for the grant, as the system's prompt would;
  // the count is what tests and the administrator see.
  void RecordRequest(Grant grant) const;
  int RequestCount(Grant grant) const;

 private:
  std::string folder_;
};

}  // namespace trd::platform::grants
