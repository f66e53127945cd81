#include "daemon/host/socket_directory.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>

namespace trd::daemon::host {

using interop::FileDescriptor;
using interop::FileEntry;
using interop::FileKind;
using interop::IoException;
using interop::LibSystem;
using interop::Opened;

SocketDirectoryAction SocketPaths::Check(FileKind kind, uint32_t owner, uint32_t mode,
                                         uint32_t expected_owner) {
  if (kind != FileKind::Directory || owner != expected_owner) return SocketDirectoryAction::Replace;
  if ((mode & 07777) != 0755) return SocketDirectoryAction::SetMode;
  return SocketDirectoryAction::Keep;
}

SocketDirectoryAction SocketPaths::CheckFolder(FileKind kind, uint32_t owner, uint32_t mode,
                                               uint32_t expected_owner) {
  if (kind != FileKind::Directory || owner != expected_owner || (mode & 022) != 0) {
    return SocketDirectoryAction::Replace;
  }
  if ((mode & 07777) != 0700) return SocketDirectoryAction::SetMode;
  return SocketDirectoryAction::Keep;
}

std::string SocketDirectory::ReplacedSuffix() {
  unsigned char bytes[8];
  LibSystem::RandomBytes(bytes, sizeof bytes);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix = ".replaced-";
  for (unsigned char b : bytes) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  return suffix;
}

namespace {

struct OpenLoop {
  std::function<Opened()> open;
  std::function<int()> make;         // 0 or errno
  std::function<void()> move_aside;  // raises "rename failed"
  SocketDirectoryAction (*classify)(FileKind, uint32_t, uint32_t, uint32_t);
  mode_t wanted_mode;
  uint32_t expected_owner;
  std::string path;
};

FileDescriptor RunOpenLoop(const OpenLoop& loop) {
  for (int pass = 0; pass < 4; ++pass) {
    Opened opened = loop.open();
    if (!opened) {
      int error = opened.error;
      if (error == ENOENT) {
        int made = loop.make();
        if (made != 0 && made != EEXIST) throw LibSystem::Failure("mkdir", made);
        continue;
      }
      if (error == ENOTDIR || error == ELOOP) {
        loop.move_aside();
        continue;
      }
      throw LibSystem::Failure("open", error);
    }
    FileEntry entry = LibSystem::EntryOf(opened.fd);
    SocketDirectoryAction action =
        loop.classify(entry.kind, entry.owner, entry.mode, loop.expected_owner);
    if (action != SocketDirectoryAction::Replace && LibSystem::HasAccessControlList(opened.fd)) {
      action = SocketDirectoryAction::Replace;
    }
    switch (action) {
      case SocketDirectoryAction::Keep:
        return std::move(opened.fd);
      case SocketDirectoryAction::SetMode:
        errno = 0;
        if (::fchmod(opened.fd.Get(), loop.wanted_mode) != 0) {
          throw LibSystem::Failure("fchmod", errno);
        }
        return std::move(opened.fd);
      case SocketDirectoryAction::Replace:
        opened.fd.Reset();
        loop.move_aside();
        continue;
    }
  }
  throw IoException(loop.path + " keeps being replaced by something that isn't the daemon's.");
}

void ThrowUnlessVanished(int result) {
  if (result != 0 && errno != ENOENT) throw LibSystem::Failure("rename", errno);
}

}  // namespace

std::shared_ptr<SocketDirectory> SocketDirectory::Open() {
  return Open(std::string(kDefaultPath), 0);
}

std::shared_ptr<SocketDirectory> SocketDirectory::Open(const std::string& path,
                                                       uint32_t expected_owner) {
  OpenLoop loop{
      .open = [&] { return LibSystem::Open(path, LibSystem::kDirectoryFlags); },
      .make = [&] { return ::mkdir(path.c_str(), 0700) == 0 ? 0 : errno; },
      .move_aside =
          [&] {
            std::string aside = path + ReplacedSuffix();
            ThrowUnlessVanished(::rename(path.c_str(), aside.c_str()));
          },
      .classify = &SocketPaths::Check,
      .wanted_mode = 0755,
      .expected_owner = expected_owner,
      .path = path,
  };
  FileDescriptor fd = RunOpenLoop(loop);
  return std::shared_ptr<SocketDirectory>(new SocketDirectory(path, std::move(fd), expected_owner));
}

std::shared_ptr<SocketDirectory> SocketDirectory::OpenExisting(const std::string& path,
                                                               uint32_t expected_owner) {
  Opened opened = LibSystem::Open(path, LibSystem::kDirectoryFlags);
  if (!opened) {
    if (opened.error == ENOENT) return nullptr;
    throw IoException(path + " isn't a directory to open (errno " + std::to_string(opened.error) +
                      ").");
  }
  FileEntry entry = LibSystem::EntryOf(opened.fd);
  if (entry.owner != expected_owner || (entry.mode & 022) != 0 ||
      LibSystem::HasAccessControlList(opened.fd)) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%o", entry.mode);
    throw IoException(path + " isn't the daemon's own: user " + std::to_string(entry.owner) +
                      ", mode " + mode + ", or with an access control list.");
  }
  return std::shared_ptr<SocketDirectory>(
      new SocketDirectory(path, std::move(opened.fd), expected_owner));
}

std::string SocketDirectory::PathOf(std::string_view name) const {
  std::string joined = path_;
  if (!joined.ends_with('/')) joined += '/';
  joined += name;
  return joined;
}

std::string SocketDirectory::EnsureFolder(std::string_view name) const {
  if (name.empty()) throw interop::ArgumentException("name");
  if (name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw interop::ArgumentException("A folder is a plain name in the directory.", "name");
  }
  const std::string folder(name);
  const int dir = fd_.Get();
  OpenLoop loop{
      .open = [&] { return LibSystem::OpenAt(fd_, folder, LibSystem::kDirectoryFlags); },
      .make = [&] { return ::mkdirat(dir, folder.c_str(), 0700) == 0 ? 0 : errno; },
      .move_aside =
          [&] {
            std::string aside = folder + ReplacedSuffix();
            ThrowUnlessVanished(::renameat(dir, folder.c_str(), dir, aside.c_str()));
          },
      .classify = &SocketPaths::CheckFolder,
      .wanted_mode = 0700,
      .expected_owner = expected_owner_,
      .path = PathOf(folder),
  };
  RunOpenLoop(loop);  // the folder's descriptor is closed here
  return PathOf(folder);
}

std::optional<FileDescriptor> SocketDirectory::TryLock() const {
  const std::string name(kLockName);
  auto not_the_daemons = [&](const FileEntry& entry) {
    return IoException(PathOf(name) + " isn't a file of the daemon's: a " +
                       std::string(interop::FileKindName(entry.kind)) + " of user " +
                       std::to_string(entry.owner) + ".");
  };
  auto is_daemons = [&](const FileEntry& entry) {
    return entry.kind == FileKind::Other && entry.owner == expected_owner_;
  };
  if (std::optional<FileEntry> entry = LibSystem::EntryAt(fd_, name);
      entry && !is_daemons(*entry)) {
    throw not_the_daemons(*entry);
  }
  // O_NOFOLLOW refuses a link put there meanwhile, O_NONBLOCK keeps a FIFO from hanging the
  // open; what was opened is checked again below, so only a regular file of the owner counts.
  Opened opened =
      LibSystem::OpenAt(fd_, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (!opened) throw LibSystem::Failure("open", opened.error);
  struct stat st {};
  if (::fstat(opened.fd.Get(), &st) != 0) throw LibSystem::Failure("fstat", errno);
  FileEntry opened_entry = LibSystem::Entry(st);
  if (!S_ISREG(st.st_mode) || opened_entry.owner != expected_owner_) {
    throw not_the_daemons(opened_entry);
  }
  for (;;) {
    errno = 0;
    if (::flock(opened.fd.Get(), LOCK_EX | LOCK_NB) == 0) return std::move(opened.fd);
    int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK) return std::nullopt;
    throw LibSystem::Failure("flock", error);
  }
}

}  // namespace trd::daemon::host
