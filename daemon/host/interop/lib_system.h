// Descriptor-level file work of the daemon: owned descriptors, file entries read without
// following links, durable writes, locks and access control lists, with one error convention.
//
// Every descriptor-level failure without a sentence of its own is `LibSystem::Failure` (call
// name, errno): an `IoException` whose text is "<call> failed: errno <n>.". The errno values
// are Linux's. Callers read errno right after the call, on the same thread; the helpers here
// do that for them and hand back the number where the caller decides.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/posix_files.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::interop {

// Owns one open descriptor and closes it when destroyed. Move-only; -1 means none.
using FileDescriptor = base::UniqueDescriptor;

// A descriptor or the errno of the failed call that should have made it.
struct Opened {
  FileDescriptor fd;
  int error = 0;
  explicit operator bool() const { return fd.Valid(); }
};

enum class FileKind : int32_t { Other = 0, Directory = 1, SymbolicLink = 2, Socket = 3 };

// "Other", "Directory", "SymbolicLink" or "Socket".
std::string_view FileKindName(FileKind kind);

// What the daemon knows of a file entry, read without following a final link.
struct FileEntry {
  FileKind kind = FileKind::Other;
  uint32_t owner = 0;
  uint32_t mode = 0;  // permission, set-id and sticky bits (st_mode & 07777)
  uint64_t device = 0;
  uint64_t inode = 0;
  uint32_t group = 0;
  bool operator==(const FileEntry&) const = default;
};

struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  bool regular = false;
  uint32_t permissions = 0;  // st_mode & 0777
  bool operator==(const FileIdentity&) const = default;
};

struct LinkEntry {
  bool present = false;
  uint32_t mode = 0;  // the whole st_mode, file-type bits included
  uint32_t owner = 0;
};

struct LibSystem {
  // Flags of the daemon's opens (Linux values).
  static const int kDirectoryFlags;   // O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
  static const int kReadFileFlags;    // O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC
  static const int kAppendFileFlags;  // O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC

  // The failure of a C call: "<call> failed: errno <code>." Built, not raised.
  static IoException Failure(std::string_view call, int code);
  // The process or the system ran out of descriptors, memory or buffer space: a failure of the
  // daemon's own, never a fault of what it was working on.
  static bool IsShortage(int code);

  // Opens that report errno instead of raising. A mode is used only with O_CREAT.
  static Opened Open(const std::string& path, int flags, mode_t mode = 0);
  static Opened OpenAt(const FileDescriptor& directory, const std::string& name, int flags,
                       mode_t mode = 0);

  static FileEntry Entry(const struct stat& st);
  static FileIdentity Identity(const struct stat& st);
  // fstat; a failure raises "fstat".
  static FileEntry EntryOf(const FileDescriptor& fd);
  // fstatat without following a link; a missing name gives none, other failures "fstatat".
  static std::optional<FileEntry> EntryAt(const FileDescriptor& directory, const std::string& name);
  // fstat; a failure raises "fstat". The descriptor is borrowed (descriptor 2, for example).
  static FileIdentity IdentityOf(int fd);
  static FileIdentity IdentityOf(const FileDescriptor& fd) { return IdentityOf(fd.Get()); }
  // lstat; a missing path gives none, other failures "lstat".
  static std::optional<FileIdentity> IdentityAt(const std::string& path);

  // dup2 of the owner's descriptor onto target; failure "dup2".
  static int Duplicate(const FileDescriptor& fd, int target);
  // Writes all of the buffer: short writes continue, EINTR repeats, other errors "write".
  static void WriteAll(int fd, const void* buffer, size_t length);
  // Flushes the file's data and metadata to the disk; failure "fsync".
  static void FullSync(const FileDescriptor& fd);

  // Whether the descriptor's file carries an extended access control list (more than the
  // entries the mode bits stand for, or a default list on a directory). A file system
  // without ACL support has none. Other failures raise "acl_extended_fd".
  static bool HasAccessControlList(const FileDescriptor& fd);
  // Whether the file's ACL grants anything beyond the mode bits: a named user or group entry
  // (POSIX ACLs have no deny entries). No extended ACL answers false.
  static bool AccessControlListAllows(const FileDescriptor& fd);

  // realpath; none when the path can't be resolved.
  static std::optional<std::string> Canonical(const std::string& path);

  // Fills the buffer with random bytes from the kernel; failure "getrandom".
  static void RandomBytes(void* buffer, size_t length);

  // The identifier of this boot, from /proc/sys/kernel/random/boot_id (or the given file).
  static std::string BootSessionUuid(const std::string& source = "/proc/sys/kernel/random/boot_id");

  // Saves a file durably in a directory: writes "<name>.part" (created with mode, no link
  // followed), flushes it to the disk, renames it over "<name>", then syncs the directory so
  // that the rename itself survives a crash. Failures raise the failing call's `Failure`
  // and leave the old file in place.
  static void SaveDurably(const FileDescriptor& directory, const std::string& name,
                          std::string_view content, mode_t mode);
  // The same without the directory's sync, for callers that sync it as a step of their own.
  static void WriteReplacing(const FileDescriptor& directory, const std::string& name,
                             std::string_view content, mode_t mode);
};

// Path-based readings that never raise; links are never followed.
struct LibSystemFiles {
  // true, false, or none when it can't be told (the path can't be reached).
  static std::optional<bool> HasAccessControlList(const std::string& path);
  static LinkEntry EntryOf(const std::string& path);
};

}  // namespace trd::daemon::host::interop
