#include "daemon/support/support_interop.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "ipc/utf.h"

namespace trd::daemon::support {

using host::interop::LibSystem;

namespace {

constexpr size_t kSysctlBuffer = 256;
constexpr int kCreateAttempts = 100;
constexpr char kTemplateCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string TrimTrailingSlashes(const std::string& path) {
  std::string trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  return trimmed.empty() ? std::string("/") : trimmed;
}

bool HasDotPiece(const std::string& path) {
  size_t start = 0;
  while (true) {
    const size_t end = path.find('/', start);
    const std::string_view piece =
        std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
    if (piece == "." || piece == "..") return true;
    if (end == std::string::npos) return false;
    start = end + 1;
  }
}

bool IsLink(const std::string& path) {
  char target[1];
  return ::readlink(path.c_str(), target, sizeof target) >= 0;
}

// Replaces the six "X" at the end of `name` with random characters.
void FillTemplate(std::string& name) {
  unsigned char random[6];
  LibSystem::RandomBytes(random, sizeof random);
  const size_t n = sizeof kTemplateCharacters - 1;
  for (size_t i = 0; i < 6; ++i) name[name.size() - 6 + i] = kTemplateCharacters[random[i] % n];
}

// Moves `from` to `to` in the folder, failing when `to` exists. Where the file system can't
// refuse a replacing rename, a hard link and an unlink do the same exclusively.
int RenameExclusive(const FileDescriptor& folder, const std::string& from, const std::string& to) {
  if (::renameat2(folder.Get(), from.c_str(), folder.Get(), to.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int error = errno;
  if (error != EINVAL && error != ENOSYS) return error;
  if (::linkat(folder.Get(), from.c_str(), folder.Get(), to.c_str(), 0) != 0) return errno;
  ::unlinkat(folder.Get(), from.c_str(), 0);
  return 0;
}

}  // namespace

std::string SupportInterop::SystemText(int error) {
  char buffer[256];
  // The GNU form gives the text, in the buffer or a static one.
  return ::strerror_r(error, buffer, sizeof buffer);
}

FileDescriptor SupportInterop::OpenFolder(const std::string& path) {
  const std::string trimmed = TrimTrailingSlashes(path);
  if (HasDotPiece(trimmed)) {
    throw IoException("The folder's path has . or .. in it: " + path);
  }
  const int fd = ::open(trimmed.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) return FileDescriptor(fd);
  const int error = errno;
  switch (error) {
    case EPERM:
    case EACCES:
      throw AccessDeniedException("The folder couldn't be opened: " + SystemText(error));
    case ENOENT:
      throw FolderNotFoundException("The folder doesn't exist: " + path);
    case ENOTDIR:
    case ELOOP:
      // Linux refuses a final link with ELOOP where other systems say ENOTDIR; either way a
      // link is named as one.
      if (IsLink(trimmed)) throw IoException("The folder is a link: " + path);
      if (error == ENOTDIR) throw IoException("It isn't a folder: " + path);
      [[fallthrough]];
    default:
      throw IoException("The folder couldn't be opened: " + SystemText(error));
  }
}

uint32_t SupportInterop::OwnerOf(const FileDescriptor& handle) {
  struct stat st {};
  if (::fstat(handle.Get(), &st) != 0) {
    throw IoException("Its owner couldn't be read: " + SystemText(errno));
  }
  return st.st_uid;
}

std::exception_ptr SupportInterop::Failure(int error, const std::string& name) {
  switch (error) {
    case EPERM:
    case EACCES:
      return std::make_exception_ptr(AccessDeniedException(SystemText(error)));
    case EEXIST:
      return std::make_exception_ptr(IoException(name + " is already there."));
    default:
      return std::make_exception_ptr(IoException(SystemText(error)));
  }
}

FileDescriptor SupportInterop::CreateIn(const FileDescriptor& folder, const std::string& name) {
  return CreateIn(folder, name, [](const std::string&) {});
}

FileDescriptor SupportInterop::CreateIn(const FileDescriptor& folder, const std::string& name,
                                        const CreateHook& hook) {
  std::string temporary = "." + name + ".XXXXXX";
  FileDescriptor file;
  for (int attempt = 0; attempt < kCreateAttempts && !file.Valid(); ++attempt) {
    FillTemplate(temporary);
    const int fd = ::openat(folder.Get(), temporary.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      file = FileDescriptor(fd);
    } else if (errno != EEXIST) {
      std::rethrow_exception(Failure(errno, name));
    }
  }
  if (!file.Valid()) std::rethrow_exception(Failure(EEXIST, temporary));
  if (hook) hook(temporary);
  if (const int error = RenameExclusive(folder, temporary, name); error != 0) {
    ::unlinkat(folder.Get(), temporary.c_str(), 0);
    file.Reset();
    std::rethrow_exception(Failure(error, name));
  }
  if (!IsEntry(folder, name, file)) {
    file.Reset();
    throw IoException(name + " was replaced while it was made: the folder changed under it.");
  }
  return file;
}

bool SupportInterop::IsEntry(const FileDescriptor& folder, const std::string& name,
                             const FileDescriptor& file) {
  struct stat entry {};
  struct stat open {};
  if (::fstatat(folder.Get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (::fstat(file.Get(), &open) != 0) return false;
  return entry.st_dev == open.st_dev && entry.st_ino == open.st_ino;
}

void SupportInterop::Remove(const FileDescriptor& folder, const std::string& name) {
  if (::unlinkat(folder.Get(), name.c_str(), 0) == 0 || errno == ENOENT) return;
  throw IoException(name + " couldn't be removed: " + SystemText(errno));
}

void SupportInterop::GiveTo(const FileDescriptor& file, uint32_t user_id, uint32_t group_id) {
  if (::fchown(file.Get(), user_id, group_id) != 0) {
    throw IoException("It couldn't be given to user " + std::to_string(user_id) + ": " +
                      SystemText(errno));
  }
}

FileDescriptor SupportInterop::OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      throw FileNotFoundException(path + " isn't there.", path);
    }
    if (error == ELOOP) throw IoException(path + " is a link.");
    throw IoException(SystemText(error));
  }
  FileDescriptor file(fd);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw IoException(path + " isn't a file.");
  }
  return file;
}

std::string SupportInterop::SysctlText(std::string_view name,
                                       const platform::sysctl::SysctlSources& sources) {
  std::optional<std::string> value = platform::sysctl::ByName(name, sources);
  if (!value || value->empty() || value->size() > kSysctlBuffer) return {};
  std::string_view bytes = *value;
  if (const size_t nul = bytes.find('\0'); nul != std::string_view::npos) {
    bytes = bytes.substr(0, nul);
  }
  return ipc::ToUtf8(ipc::ToUtf16(bytes));
}

std::optional<SupportInterop::UtcTime> SupportInterop::BootTime(
    const platform::sysctl::SysctlSources& sources) {
  std::optional<int64_t> seconds = platform::sysctl::BootTimeSeconds(sources);
  if (!seconds) return std::nullopt;
  return UtcTime(std::chrono::seconds(*seconds));
}

std::optional<PasswordEntry> SupportInterop::GetPasswordEntry(uint32_t user_id) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  while (true) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(user_id, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (size_t{1} << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return PasswordEntry{found->pw_uid, found->pw_gid, found->pw_name ? found->pw_name : "",
                         found->pw_dir ? found->pw_dir : ""};
  }
}

}  // namespace trd::daemon::support
