// The updates folder "updates" of the daemon directory, and its lock "updater.lock".
//
// Everything the self-update keeps on disk is in this folder (mode 0700, the directory's
// owner): the lock, the installer packages ("incoming.pkg", "installed.pkg", "previous.pkg"
// and their ".part" files), the update record "last-update" and its audit mark
// "last-update.recorded", the update service's "device-id", the updater copy "updater.app"
// with its "updater.log", the installer's "installer.log" and the scratch folder "expanded".
// The classes of this folder are the only code that names those entries.
//
// The lock is the only coordination between processes: an exclusive, non-blocking flock on
// "updater.lock" (an empty file that is never deleted). Nobody waits for it; a lock held
// elsewhere means an update runs. The daemon's download and updater start, the detached
// updater copy, the `update` verb and the uninstall take it. A held lock is an open
// descriptor: it lasts as long as that descriptor, or a duplicate sharing its open file,
// stays open, and ends with the process that holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/interop/lib_system.h"
#include "daemon/host/socket_directory.h"
#include "daemon/update/pkg_file.h"

namespace trd::daemon::update {

namespace pb = ::tovanremotedesktop::ipc::v1;

// A held "updater.lock": the lock ends when this (and every duplicate of its descriptor) is
// closed. Move-only.
class UpdateLock {
 public:
  explicit UpdateLock(host::interop::FileDescriptor fd) : fd_(std::move(fd)) {}
  UpdateLock(UpdateLock&&) noexcept = default;
  UpdateLock& operator=(UpdateLock&&) noexcept = default;

  // The descriptor that holds the lock, for handing it to a child process.
  const host::interop::FileDescriptor& Descriptor() const { return fd_; }
  // Ends the hold now (a duplicate handed to a child keeps it).
  void Release() { fd_.Reset(); }

 private:
  host::interop::FileDescriptor fd_;
};

// What keeps updates out during an uninstall: a held lock, or nothing to hold when the
// daemon directory isn't there at all (no update can run without it).
struct UpdatesHold {
  std::optional<UpdateLock> Lock;  // none: no daemon directory, so nothing to hold
};

class UpdateFolder {
 public:
  static constexpr std::string_view kFolderName = "updates";
  static constexpr std::string_view kLockName = "updater.lock";
  static constexpr std::string_view kIncomingPkg = "incoming.pkg";
  static constexpr std::string_view kIncomingPart = "incoming.part";
  static constexpr std::string_view kInstalledPkg = "installed.pkg";
  static constexpr std::string_view kInstalledPart = "installed.part";
  static constexpr std::string_view kPreviousPkg = "previous.pkg";
  static constexpr std::string_view kLastUpdate = "last-update";
  static constexpr std::string_view kLastUpdateRecorded = "last-update.recorded";
  static constexpr std::string_view kDeviceId = "device-id";
  static constexpr std::string_view kUpdaterApp = "updater.app";
  static constexpr std::string_view kUpdaterLog = "updater.log";
  static constexpr std::string_view kInstallerLog = "installer.log";
  static constexpr std::string_view kExpanded = "expanded";
  // The largest installer package kept, as the daemon, the updater and the command line use it.
  static constexpr int64_t kMaxPackageBytes = 268435456;
  // The descriptor on which the updater copy is handed the held lock.
  static constexpr int kHandedLockDescriptor = 3;

  // A null directory is an `ArgumentException` "directory"; a negative bound one naming
  // "maxBytes".
  UpdateFolder(std::shared_ptr<host::SocketDirectory> directory, int64_t max_bytes);

  const std::shared_ptr<host::SocketDirectory>& Directory() const { return directory_; }
  int64_t MaxBytes() const { return max_bytes_; }
  // The folder's full path (whether or not it exists yet).
  const std::string& Path() const { return path_; }
  // The full path of an entry of the folder.
  std::string PathOf(std::string_view name) const;
  // Makes sure the folder exists and is the daemon's own (mode 0700); gives its path.
  std::string EnsureFolder() const;

  // The path of "updater.lock".
  std::string Lock() const { return PathOf(kLockName); }
  // Takes the lock (making "updater.lock" with mode 0600 when it is missing); none while
  // another holder has it. The folder must exist. A lock file that can't be opened is the
  // "open" `IoException`.
  std::optional<UpdateLock> TryLock() const;
  // Whether another holder has the lock: ensures the folder, takes the lock and lets it go.
  bool UpdaterRunning() const;
  // Takes over the lock a parent handed on descriptor `fd`: only when that descriptor is
  // "updater.lock" itself (same device and inode, not a folder, link or socket) and holds its
  // lock. The lock then lives on a new close-on-exec descriptor sharing the same open file
  // (programs started later don't inherit it), and `fd` is closed. None otherwise, `fd`
  // untouched.
  std::optional<UpdateLock> AdoptLock(int fd) const;

  // For the uninstall: the lock of the updates folder in the daemon directory at `path`
  // (root's), so that no update starts while the system is removed. A holder without a lock
  // when the directory doesn't exist; none while an update holds the lock. A directory that
  // isn't the daemon's own is its `IoException`.
  static std::optional<UpdatesHold> HoldUpdates(
      const std::string& path = std::string(host::SocketDirectory::kDefaultPath));

  // Copies the installer package at `pkg` (a full path) to "installed.pkg", through
  // "installed.part": at most the length measured when it was opened, and only when that is
  // 1 to `MaxBytes` bytes. Failures are `IoException`s ("It is empty.", "It isn't a file.",
  // "It is <n> bytes, more than an installer can be.", "It ended <n> bytes short of its
  // length.", or the failing call's); no partial "installed.part" stays and "installed.pkg" is
  // replaced only by a whole copy. `ArgumentException` "pkg" for an empty path, "The pkg is a
  // full path." for a relative one.
  void KeepInstalled(const std::string& pkg) const;

 private:
  std::shared_ptr<host::SocketDirectory> directory_;
  int64_t max_bytes_;
  std::string path_;
};

// The three package files and how an update run leaves them.
class UpdateFiles {
 public:
  explicit UpdateFiles(std::shared_ptr<const UpdateFolder> folder);

  // The downloaded "incoming.pkg", opened; none when it isn't there.
  std::optional<PkgFile> OpenIncoming() const;
  // Moves "installed.pkg" to "previous.pkg" (replacing an old one) and opens that; none when
  // there is no package of the installed version. A failed move is its `IoException`.
  std::optional<PkgFile> SetAsideInstalled() const;
  // Leaves at most "installed.pkg", the package of the version that runs after the outcome:
  //   Installed   the package the new version kept, else "incoming.pkg" becomes it; the
  //               previous one goes
  //   RolledBack  "incoming.pkg" goes; "previous.pkg" is the installed one again
  //   any other   "incoming.pkg" goes; "previous.pkg" is restored unless a package of the
  //               installed version is there already
  // Each step is best effort: a file that can't be moved or deleted stays where it is, and
  // the next step still runs. Never throws for file errors.
  void Finish(pb::UpdateOutcome outcome) const;

 private:
  std::shared_ptr<const UpdateFolder> folder_;
};

}  // namespace trd::daemon::update
