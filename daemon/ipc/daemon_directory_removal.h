// The uninstall's two steps on the daemon directory: holding the daemon (its single-instance
// lock, so that a daemon the service manager starts again meanwhile exits at once, and one
// that still runs is found), and removing everything in the directory that is the daemon's,
// except a saved local Stop that is still in force.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "daemon/host/interop/lib_system.h"
#include "daemon/host/socket_directory.h"
#include "daemon/remote/block_files.h"

namespace trd::daemon::ipc {

enum class DaemonDirectoryRemovalOutcome : int32_t {
  Absent = 0,         // there was no directory
  Removed = 1,        // the directory and all it held are gone
  StopBlockKept = 2,  // all is gone but "local-stop", still in force, and the directory
  NotTheDaemons = 3,  // the directory, or something in it, isn't the daemon's: left in place
};

// A held daemon lock, or nothing to hold (no directory of the daemon's, so no lock).
struct DaemonHold {
  std::optional<host::interop::FileDescriptor> Lock;  // none: nothing held
  bool HoldsNothing() const { return !Lock; }
};

struct DaemonDirectoryRemoval {
  // The held lock of the directory at `path`; a hold of nothing when there is no directory or
  // it isn't the daemon's own; none while another process (a running daemon) holds the lock.
  // Failures of taking the lock pass on.
  static std::optional<DaemonHold> HoldDaemon(
      const std::string& path = std::string(host::SocketDirectory::kDefaultPath),
      uint32_t owner = 0);

  // Removes what is the daemon's in the directory at `path`, keeping "local-stop" while the
  // saved stop block holds at `now`. A stop block that can't be read, or a call that fails,
  // is its `IoException` (and the directory stays as far as it got).
  static DaemonDirectoryRemovalOutcome Remove(const std::string& path, uint32_t owner,
                                              remote::UtcTime now);

  // Removes every entry of the folder open as `directory` (at `path`) but `keep`: files, links
  // (never what they point to) and, when they are `owner`'s, writable by neither group nor
  // others and without an access list, folders with what they hold. True when nothing but
  // `keep` is left. "openat failed: errno <n>." and "unlinkat failed: errno <n>." are the
  // `IoException`s of the calls.
  static bool RemoveEntries(const host::interop::FileDescriptor& directory, const std::string& path,
                            uint32_t owner, const std::optional<std::string>& keep);
};

}  // namespace trd::daemon::ipc
