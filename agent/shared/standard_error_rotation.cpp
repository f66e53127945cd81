#include "agent/shared/standard_error_rotation.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace trd::agent::shared {

namespace {

constexpr std::string_view kLogSuffix = ".log";

// True when `path`, not followed if it is a symbolic link, is a regular file
// with the device and inode of `status`.
bool NamesFile(const std::string& path, const struct stat& status) {
  struct stat own;
  if (::lstat(path.c_str(), &own) != 0) return false;
  return S_ISREG(own.st_mode) && own.st_dev == status.st_dev && own.st_ino == status.st_ino;
}

// Holds the rotation lock: a duplicate of the caller's descriptor, so the lock
// sits on the open file that the descriptor shares.
class LockDescriptor {
 public:
  explicit LockDescriptor(int fd) : fd_(fd) {}
  LockDescriptor(const LockDescriptor&) = delete;
  LockDescriptor& operator=(const LockDescriptor&) = delete;
  ~LockDescriptor() {
    if (locked_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  void set_locked() { locked_ = true; }

 private:
  int fd_;
  bool locked_ = false;
};

[[noreturn]] void Fail(const char* call, int code) { throw RotationFailure(call, code); }

}  // namespace

RotationFailure::RotationFailure(std::string call, std::int32_t code)
    : std::runtime_error(fmt::format("{} failed: errno {}.", call, code)),
      call_(std::move(call)),
      code_(code) {}

std::optional<std::string> StandardErrorRotation::previousFile(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (!name.ends_with(kLogSuffix) || name.size() <= kLogSuffix.size()) return std::nullopt;
  std::string previous(path.substr(0, path.size() - kLogSuffix.size()));
  previous += ".1";
  previous += kLogSuffix;
  return previous;
}

StandardErrorRotation::Outcome StandardErrorRotation::rotateIfDue(
    int descriptor, std::span<const std::string_view> files) {
  struct stat status;
  if (::fstat(descriptor, &status) != 0) Fail("fstat", errno);

  std::optional<std::string> path;
  for (std::string_view candidate : files) {
    std::string p(candidate);
    if (NamesFile(p, status)) {
      path = std::move(p);
      break;
    }
  }
  if (!path) return Outcome::notALogFile();
  const std::optional<std::string> previous = previousFile(*path);
  if (!previous) return Outcome::notALogFile();

  const int lock_fd = ::dup(descriptor);
  if (lock_fd < 0) Fail("dup", errno);
  LockDescriptor lock(lock_fd);
  if (::flock(lock.fd(), LOCK_EX | LOCK_NB) != 0) {
    const int code = errno;
    if (code == EWOULDBLOCK) return Outcome::rotatingElsewhere();
    Fail("flock", code);
  }
  lock.set_locked();

  // Under the lock, the name must still name this file: another process may
  // have rotated it away since the first look.
  if (::fstat(descriptor, &status) != 0) Fail("fstat", errno);
  if (!NamesFile(*path, status)) return Outcome::notALogFile();
  if (status.st_size < LogFileLimits::rotateBytes) return Outcome::notDue();

  const std::string new_path = *path + ".new";
  const std::string old_path = *path + ".old";
  ::unlink(new_path.c_str());
  ::unlink(old_path.c_str());

  const mode_t mode = status.st_mode & 0777;
  const int new_fd = ::open(new_path.c_str(),
                            O_WRONLY | O_APPEND | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (new_fd < 0) Fail("open", errno);

  // From here on a failure removes the new file before reporting.
  auto fail_with_cleanup = [&](const char* call, int code) {
    ::unlink(new_path.c_str());
    ::close(new_fd);
    Fail(call, code);
  };

  if (::fchmod(new_fd, mode) != 0) fail_with_cleanup("fchmod", errno);
  if (status.st_size > LogFileLimits::maxFileBytes &&
      ::ftruncate(descriptor, LogFileLimits::maxFileBytes) != 0) {
    fail_with_cleanup("ftruncate", errno);
  }
  if (::linkat(AT_FDCWD, path->c_str(), AT_FDCWD, old_path.c_str(), 0) != 0) {
    fail_with_cleanup("linkat", errno);
  }
  if (::rename(old_path.c_str(), previous->c_str()) != 0) {
    const int code = errno;
    ::unlink(old_path.c_str());
    fail_with_cleanup("rename", code);
  }
  if (::rename(new_path.c_str(), path->c_str()) != 0) {
    const int code = errno;
    ::unlink(previous->c_str());
    fail_with_cleanup("rename", code);
  }
  if (::dup2(new_fd, descriptor) < 0) {
    const int code = errno;
    ::rename(previous->c_str(), path->c_str());
    fail_with_cleanup("dup2", code);
  }
  ::close(new_fd);
  return Outcome::rotated(*previous);
}

}  // namespace trd::agent::shared
