// The log files of the daemon's children in the "logs" folder of the daemon directory:
// "helper.log" and "indicator.log", each keeping one previous generation ("<name>.1.log",
// moved at 4 MiB, cut to 32 MiB).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/host/interop/lib_system.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/socket_directory.h"

namespace trd::daemon::host {

enum class ChildLog : int { Helper = 0, Indicator = 1 };

struct ChildLogs {
  static std::vector<ChildLog> All() { return {ChildLog::Helper, ChildLog::Indicator}; }
  // "helper" or "indicator"; another value is an `ArgumentOutOfRangeException` for "log".
  static std::string_view Name(ChildLog kind);
  static std::string FileName(ChildLog kind) { return std::string(Name(kind)) + ".log"; }
  static std::string PreviousFileName(ChildLog kind) { return std::string(Name(kind)) + ".1.log"; }
};

class ChildLogFolder {
 public:
  static constexpr std::string_view kFolder = "logs";
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.ChildLogFolder";

  // `logger` gets a warning for every log that can't be opened.
  explicit ChildLogFolder(std::shared_ptr<const SocketDirectory> directory,
                          logging::Logger logger = {});

  std::string Folder() const { return directory_->PathOf(kFolder); }
  std::string FileFor(ChildLog kind) const { return Folder() + "/" + ChildLogs::FileName(kind); }
  std::string PreviousFileFor(ChildLog kind) const {
    return Folder() + "/" + ChildLogs::PreviousFileName(kind);
  }

  // A descriptor for appending to the child's log (write-only, append, closed on exec), after
  // moving a log of 4 MiB or more to the previous generation and cutting that to 32 MiB.
  // None, with a warning, when the log can't be prepared; failures other than input/output and
  // access ones pass to the caller.
  std::optional<interop::FileDescriptor> OpenForChild(ChildLog kind) const;

  // Cuts the file to 32 MiB (keeping its beginning) when it is larger; failures are ignored.
  static void CutIfOverMax(const std::string& path);
  // Opens the file for appending, creating it with mode 0600 when missing, without ever
  // blocking; a link in its place is the `IoException` "<path> is a link.", anything but a
  // regular file of `owner` the `IoException` "<path> isn't a file of the daemon's: ...".
  static interop::FileDescriptor OpenAppendOnly(const std::string& path, uint32_t owner);

 private:
  void NotOpened(ChildLog kind, std::exception_ptr failure) const;

  std::shared_ptr<const SocketDirectory> directory_;
  logging::Logger logger_;
};

}  // namespace trd::daemon::host
