// What the daemon owns before it composes its host: its directory and "daemon.lock".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "daemon/host/interop/lib_system.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/socket_directory.h"

namespace trd::daemon::host {

class DaemonDirectory {
 public:
  // Makes or adopts the directory and takes the lock. Every failure is written as one line to
  // `error` ("The daemon's directory can't be made its own: ...", "Another daemon is
  // running.", "The daemon's lock can't be taken: ...") and gives null; no handle or lock
  // survives a failure.
  static std::unique_ptr<DaemonDirectory> Open(logging::TextWriter& error);
  static std::unique_ptr<DaemonDirectory> Open(logging::TextWriter& error, const std::string& path,
                                               uint32_t owner);

  // Closes the lock file (which releases the lock), then the directory's handle.
  ~DaemonDirectory();

  const std::shared_ptr<SocketDirectory>& Directory() const { return directory_; }

 private:
  DaemonDirectory(interop::FileDescriptor lock, std::shared_ptr<SocketDirectory> directory)
      : lock_(std::move(lock)), directory_(std::move(directory)) {}

  interop::FileDescriptor lock_;
  std::shared_ptr<SocketDirectory> directory_;
};

// Where the installed program's pieces are, from the folder of its executable.
struct InstallLayout {
  std::string install_directory;  // the bundle's "Contents" folder, else the executable's folder
  std::string helper_executable;  // relative to install_directory
  std::string library_directory;

  // An empty folder is an `ArgumentException` for "daemonDirectory", a relative one "The
  // daemon's directory is a full path.".
  static InstallLayout Of(std::string folder);
  bool operator==(const InstallLayout&) const = default;
};

}  // namespace trd::daemon::host
