// The daemon's own directory "/var/db/com.qk.vrx.remote-desktop": opened as root's (made,
// repaired or with whatever occupies its path moved aside), its sub-folders, and the
// single-instance lock "daemon.lock".
//
// Everything later done inside the directory is done relative to `Descriptor()`, so a path
// swapped underneath cannot redirect the daemon. Nothing here deletes anything: foreign
// entries are renamed to "<name>.replaced-<16 hex digits>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/interop/lib_system.h"

namespace trd::daemon::host {

enum class SocketDirectoryAction : int32_t { Keep = 0, SetMode = 1, Replace = 2 };

struct SocketPaths {
  // The daemon directory itself: a directory of the expected owner is kept at 0755 exactly,
  // any other mode is set; anything else is replaced.
  static SocketDirectoryAction Check(interop::FileKind kind, uint32_t owner, uint32_t mode,
                                     uint32_t expected_owner);
  // A folder inside it: only a directory of the expected owner writable by neither group nor
  // others is the daemon's; it is kept at 0700 exactly, any other mode is set.
  static SocketDirectoryAction CheckFolder(interop::FileKind kind, uint32_t owner, uint32_t mode,
                                           uint32_t expected_owner);
};

class SocketDirectory {
 public:
  static constexpr std::string_view kDefaultPath = "/var/db/com.qk.vrx.remote-desktop";
  static constexpr std::string_view kLockName = "daemon.lock";

  // Makes the directory the daemon's own (mode 0755, owner `expected_owner`) and opens it.
  // Raises `IoException` with the sentence of what went wrong.
  static std::shared_ptr<SocketDirectory> Open();
  static std::shared_ptr<SocketDirectory> Open(const std::string& path, uint32_t expected_owner);

  // Opens the directory only when it is already there and the daemon's own (expected owner,
  // no group or other write bit, no ACL); never creates, repairs or moves anything. Null when
  // the path doesn't exist; `IoException` when it isn't the daemon's.
  static std::shared_ptr<SocketDirectory> OpenExisting(const std::string& path,
                                                       uint32_t expected_owner);

  SocketDirectory(const SocketDirectory&) = delete;
  SocketDirectory& operator=(const SocketDirectory&) = delete;

  // Makes sure the sub-folder `name` exists and is the daemon's own (mode 0700, the
  // directory's owner) and answers its full path. A name that is empty, ".", "..", or holds
  // "/" or NUL is an `ArgumentException` "A folder is a plain name in the directory.".
  std::string EnsureFolder(std::string_view name) const;

  // Takes "daemon.lock" (created with mode 0600 when missing, never through a link) under an
  // exclusive lock without waiting. The returned descriptor holds the lock until it is
  // closed; none when another process holds it. An entry that isn't a regular file of the
  // directory's owner raises `IoException` "<path>/daemon.lock isn't a file of the daemon's:
  // a <kind> of user <owner>.".
  std::optional<interop::FileDescriptor> TryLock() const;

  const std::string& Path() const { return path_; }
  const interop::FileDescriptor& Descriptor() const { return fd_; }
  uint32_t ExpectedOwner() const { return expected_owner_; }
  // The directory's path joined with a name inside it.
  std::string PathOf(std::string_view name) const;

  // "." + "replaced-" + 16 lowercase hexadecimal digits of fresh random bytes.
  static std::string ReplacedSuffix();

 private:
  SocketDirectory(std::string path, interop::FileDescriptor fd, uint32_t expected_owner)
      : path_(std::move(path)), fd_(std::move(fd)), expected_owner_(expected_owner) {}

  std::string path_;
  interop::FileDescriptor fd_;
  uint32_t expected_owner_;
};

}  // namespace trd::daemon::host
