#include "daemon/host/interop/lib_system.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace trd::daemon::host::interop {

const int LibSystem::kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
const int LibSystem::kReadFileFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
const int LibSystem::kAppendFileFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;

std::string_view FileKindName(FileKind kind) {
  switch (kind) {
    case FileKind::Directory:
      return "Directory";
    case FileKind::SymbolicLink:
      return "SymbolicLink";
    case FileKind::Socket:
      return "Socket";
    case FileKind::Other:
      break;
  }
  return "Other";
}

IoException LibSystem::Failure(std::string_view call, int code) {
  return IoException(std::string(call) + " failed: errno " + std::to_string(code) + ".");
}

bool LibSystem::IsShortage(int code) {
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

Opened LibSystem::Open(const std::string& path, int flags, mode_t mode) {
  errno = 0;
  int fd = ::open(path.c_str(), flags, mode);
  int error = errno;
  return Opened{FileDescriptor(fd), fd < 0 ? error : 0};
}

Opened LibSystem::OpenAt(const FileDescriptor& directory, const std::string& name, int flags,
                         mode_t mode) {
  errno = 0;
  int fd = ::openat(directory.Get(), name.c_str(), flags, mode);
  int error = errno;
  return Opened{FileDescriptor(fd), fd < 0 ? error : 0};
}

FileEntry LibSystem::Entry(const struct stat& st) {
  FileEntry entry;
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      entry.kind = FileKind::Directory;
      break;
    case S_IFLNK:
      entry.kind = FileKind::SymbolicLink;
      break;
    case S_IFSOCK:
      entry.kind = FileKind::Socket;
      break;
    default:
      entry.kind = FileKind::Other;
  }
  entry.owner = st.st_uid;
  entry.mode = st.st_mode & 07777;
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  entry.group = st.st_gid;
  return entry;
}

FileIdentity LibSystem::Identity(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_size), S_ISREG(st.st_mode),
                      static_cast<uint32_t>(st.st_mode & 0777)};
}

FileEntry LibSystem::EntryOf(const FileDescriptor& fd) {
  struct stat st {};
  errno = 0;
  if (::fstat(fd.Get(), &st) != 0) throw Failure("fstat", errno);
  return Entry(st);
}

std::optional<FileEntry> LibSystem::EntryAt(const FileDescriptor& directory,
                                            const std::string& name) {
  struct stat st {};
  errno = 0;
  if (::fstatat(directory.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    int error = errno;
    if (error == ENOENT) return std::nullopt;
    throw Failure("fstatat", error);
  }
  return Entry(st);
}

FileIdentity LibSystem::IdentityOf(int fd) {
  struct stat st {};
  errno = 0;
  if (::fstat(fd, &st) != 0) throw Failure("fstat", errno);
  return Identity(st);
}

std::optional<FileIdentity> LibSystem::IdentityAt(const std::string& path) {
  struct stat st {};
  errno = 0;
  if (::lstat(path.c_str(), &st) != 0) {
    int error = errno;
    if (error == ENOENT) return std::nullopt;
    throw Failure("lstat", error);
  }
  return Identity(st);
}

int LibSystem::Duplicate(const FileDescriptor& fd, int target) {
  errno = 0;
  int result = ::dup2(fd.Get(), target);
  if (result < 0) throw Failure("dup2", errno);
  return result;
}

void LibSystem::WriteAll(int fd, const void* buffer, size_t length) {
  const char* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < length) {
    errno = 0;
    ssize_t n = ::write(fd, p + done, length - done);
    if (n < 0) {
      int error = errno;
      if (error == EINTR) continue;
      throw Failure("write", error);
    }
    done += static_cast<size_t>(n);
  }
}

void LibSystem::FullSync(const FileDescriptor& fd) {
  // Linux has no stronger flush than fsync, which also writes the drive's cache.
  errno = 0;
  if (::fsync(fd.Get()) != 0) throw Failure("fsync", errno);
}

bool LibSystem::HasAccessControlList(const FileDescriptor& fd) {
  errno = 0;
  int result = ::acl_extended_fd(fd.Get());
  if (result >= 0) return result == 1;
  int error = errno;
  if (error == ENOENT || error == ENOTSUP || error == EOPNOTSUPP) return false;
  throw Failure("acl_extended_fd", error);
}

bool LibSystem::AccessControlListAllows(const FileDescriptor& fd) {
  errno = 0;
  acl_t acl = ::acl_get_fd(fd.Get());
  if (acl == nullptr) {
    int error = errno;
    if (error == ENOENT || error == ENOTSUP || error == EOPNOTSUPP) return false;
    throw Failure("acl_get_fd", error);
  }
  struct Freer {
    acl_t acl;
    ~Freer() { ::acl_free(acl); }
  } freer{acl};
  acl_entry_t entry;
  int id = ACL_FIRST_ENTRY;
  for (;;) {
    errno = 0;
    int got = ::acl_get_entry(acl, id, &entry);
    if (got == 0) return false;
    if (got < 0) throw Failure("acl_get_entry", errno);
    id = ACL_NEXT_ENTRY;
    acl_tag_t tag;
    errno = 0;
    if (::acl_get_tag_type(entry, &tag) != 0) throw Failure("acl_get_tag_type", errno);
    if (tag == ACL_USER || tag == ACL_GROUP || tag == ACL_MASK) return true;
  }
}

std::optional<std::string> LibSystem::Canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string text(resolved);
  std::free(resolved);
  return text;
}

void LibSystem::RandomBytes(void* buffer, size_t length) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < length) {
    ssize_t n = ::getrandom(bytes + got, length - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Failure("getrandom", errno);
    }
    got += static_cast<size_t>(n);
  }
}

std::string LibSystem::BootSessionUuid(const std::string& source) {
  Opened opened = Open(source, kReadFileFlags);
  if (!opened) throw Failure("open", opened.error);
  char buffer[65] = {};
  ssize_t n;
  do {
    errno = 0;
    n = ::read(opened.fd.Get(), buffer, 64);
  } while (n < 0 && errno == EINTR);
  if (n < 0) throw Failure("read", errno);
  std::string text(buffer, strnlen(buffer, static_cast<size_t>(n)));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) throw IoException(source + " is empty.");
  return text;
}

void LibSystem::SaveDurably(const FileDescriptor& directory, const std::string& name,
                            std::string_view content, mode_t mode) {
  WriteReplacing(directory, name, content, mode);
  FullSync(directory);
}

void LibSystem::WriteReplacing(const FileDescriptor& directory, const std::string& name,
                               std::string_view content, mode_t mode) {
  const std::string part = name + ".part";
  // A leftover ".part" of an interrupted save is replaced.
  if (::unlinkat(directory.Get(), part.c_str(), 0) != 0 && errno != ENOENT) {
    throw Failure("unlinkat", errno);
  }
  Opened file = OpenAt(directory, part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (!file) throw Failure("openat", file.error);
  try {
    WriteAll(file.fd.Get(), content.data(), content.size());
    FullSync(file.fd);
    file.fd.Reset();
    errno = 0;
    if (::renameat(directory.Get(), part.c_str(), directory.Get(), name.c_str()) != 0) {
      throw Failure("renameat", errno);
    }
  } catch (...) {
    ::unlinkat(directory.Get(), part.c_str(), 0);
    throw;
  }
}

std::optional<bool> LibSystemFiles::HasAccessControlList(const std::string& path) {
  // Links carry no ACL on Linux; look at the link itself, never its target.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return std::nullopt;
  }
  if (S_ISLNK(st.st_mode)) return false;
  errno = 0;
  int result = ::acl_extended_file_nofollow(path.c_str());
  if (result >= 0) return result == 1;
  int error = errno;
  if (error == ENOENT || error == ENOTSUP || error == EOPNOTSUPP) return false;
  return std::nullopt;
}

LinkEntry LibSystemFiles::EntryOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return LinkEntry{};
  return LinkEntry{true, static_cast<uint32_t>(st.st_mode), static_cast<uint32_t>(st.st_uid)};
}

}  // namespace trd::daemon::host::interop
