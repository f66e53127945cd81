#include "daemon/host/standard_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/periodic_timer.h"
#include "daemon/host/interop/lib_system.h"

namespace trd::daemon::host {

using interop::FileDescriptor;
using interop::FileIdentity;
using interop::IoException;
using interop::LibSystem;

void StandardErrorStream::Write(const void* bytes, size_t count) {
  if (bytes == nullptr && count > 0) throw interop::ArgumentException("buffer");
  LibSystem::WriteAll(fd_, bytes, count);
}

void StandardErrorWriter::Write(std::string_view text) {
  std::lock_guard lock(mutex_);
  stream_.Write(text.data(), text.size());
}

std::string StandardErrorLogs::PreviousFile(std::string_view path) {
  std::string_view stem = path;
  if (stem.ends_with(".log")) stem.remove_suffix(4);
  return std::string(stem) + ".1.log";
}

namespace {

void RenameOrThrow(const std::string& from, const std::string& to) {
  errno = 0;
  if (::rename(from.c_str(), to.c_str()) != 0) throw LibSystem::Failure("rename", errno);
}

// Undo steps keep going: each does what it can, quietly.
void QuietRename(const std::string& from, const std::string& to) {
  ::rename(from.c_str(), to.c_str());
}
void QuietDelete(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace

int StandardErrorRotation::RotateIfDue(std::string& previous) {
  FileIdentity current = LibSystem::IdentityOf(fd_);
  const std::string* match = nullptr;
  for (const std::string& path : paths_) {
    std::optional<FileIdentity> at = LibSystem::IdentityAt(path);
    if (at && at->regular && at->device == current.device && at->inode == current.inode) {
      match = &path;
      break;
    }
  }
  if (match == nullptr) return 0;
  if (current.size < kRotationSize) return 1;

  const std::string& path = *match;
  const std::string older = StandardErrorLogs::PreviousFile(path);
  const std::string fresh = path + ".new";
  // a. A leftover of an interrupted rotation goes.
  if (::unlink(fresh.c_str()) != 0 && errno != ENOENT) throw LibSystem::Failure("unlink", errno);
  // b. The new file, with the current file's permission bits whatever the creation mask.
  errno = 0;
  FileDescriptor created(::open(fresh.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC,
                                current.permissions));
  if (!created) throw LibSystem::Failure("open", errno);
  if (::fchmod(created.Get(), current.permissions) != 0) {
    int error = errno;
    created.Reset();
    QuietDelete(fresh);
    throw LibSystem::Failure("fchmod", error);
  }
  // c, d. Cut an oversized generation, then move it to the previous name.
  try {
    if (current.size > kPreviousGenerationLimit) {
      errno = 0;
      if (::ftruncate(fd_, kPreviousGenerationLimit) != 0) {
        throw LibSystem::Failure("ftruncate", errno);
      }
    }
    RenameOrThrow(path, older);
  } catch (const IoException&) {
    created.Reset();
    QuietDelete(fresh);
    throw;
  }
  // e. The new file takes the log's name.
  try {
    RenameOrThrow(fresh, path);
  } catch (const IoException&) {
    QuietRename(older, path);
    created.Reset();
    QuietDelete(fresh);
    throw;
  }
  // f. From here on every write of the daemon goes to the new file.
  try {
    LibSystem::Duplicate(created, fd_);
  } catch (const IoException&) {
    QuietRename(path, fresh);
    QuietRename(older, path);
    created.Reset();
    QuietDelete(fresh);
    throw;
  }
  created.Reset();
  previous = older;
  return 2;
}

StandardErrorRotationService::StandardErrorRotationService(
    asio::any_io_executor executor, std::shared_ptr<IStandardErrorRotation> rotation,
    const logging::LoggerFactory& loggers, std::chrono::steady_clock::duration period)
    : BackgroundService(std::move(executor)),
      rotation_(std::move(rotation)),
      log_(loggers.CreateLogger(logging::StandardErrorRotationServiceEvents::kCategory)),
      period_(period) {
  if (rotation_ == nullptr) throw interop::ArgumentException("rotation");
}

void StandardErrorRotationService::CheckOnce() {
  try {
    std::string previous;
    if (rotation_->RotateIfDue(previous) == 2) LogRotated(previous);
  } catch (const IoException& e) {
    LogRotationFailed(e);
  } catch (const interop::AccessDeniedException& e) {
    LogRotationFailed(e);
  }
}

asio::awaitable<void> StandardErrorRotationService::ExecuteAsync(base::CancellationToken stopping) {
  base::PeriodicTimer timer(Executor(), period_);
  for (;;) {
    CheckOnce();
    co_await timer.WaitForNextTickAsync(stopping);
  }
}

}  // namespace trd::daemon::host
