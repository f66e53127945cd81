#include "daemon/update/update_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace trd::daemon::update {

using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::FileDescriptor;
using host::interop::IoException;
using host::interop::LibSystem;
using host::interop::Opened;

namespace {

// Deletes a file or link (never a link's target); a missing one is no failure.
void DeleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw LibSystem::Failure("unlink", errno);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Renames `from` to `to`, replacing `to` or, without `replace`, only when nothing is there.
void Rename(const std::string& from, const std::string& to, bool replace) {
  const unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) != 0) {
    throw LibSystem::Failure("rename", errno);
  }
}

// Runs one step of `Finish`; a file or access failure of the step is left as it is.
template <class Step>
void BestEffort(Step&& step) {
  try {
    step();
  } catch (const IoException&) {
  } catch (const AccessDeniedException&) {
  }
}

}  // namespace

UpdateFolder::UpdateFolder(std::shared_ptr<host::SocketDirectory> directory, int64_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {
  if (!directory_) throw ArgumentException("directory");
  if (max_bytes_ < 0) throw ArgumentException("maxBytes");
  path_ = directory_->PathOf(kFolderName);
}

std::string UpdateFolder::PathOf(std::string_view name) const {
  return path_ + "/" + std::string(name);
}

std::string UpdateFolder::EnsureFolder() const { return directory_->EnsureFolder(kFolderName); }

std::optional<UpdateLock> UpdateFolder::TryLock() const {
  const std::string path = Lock();
  if (!Exists(path)) {
    Opened created =
        LibSystem::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Another process may have made it at the same moment; only that is no failure.
    if (!created && !(created.error == EEXIST && Exists(path))) {
      throw LibSystem::Failure("open", created.error);
    }
  }
  Opened lock = LibSystem::Open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (!lock) throw LibSystem::Failure("open", lock.error);
  if (::flock(lock.fd.Get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return UpdateLock(std::move(lock.fd));
}

bool UpdateFolder::UpdaterRunning() const {
  EnsureFolder();
  std::optional<UpdateLock> lock = TryLock();
  return !lock.has_value();
}

std::optional<UpdateLock> UpdateFolder::AdoptLock(int fd) const {
  struct stat own {};
  {
    Opened file = LibSystem::Open(Lock(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (!file || ::fstat(file.fd.Get(), &own) != 0) return std::nullopt;
  }
  struct stat handed {};
  if (fd < 0 || ::fstat(fd, &handed) != 0) return std::nullopt;
  if (S_ISDIR(handed.st_mode) || S_ISLNK(handed.st_mode) || S_ISSOCK(handed.st_mode)) {
    return std::nullopt;
  }
  if (handed.st_dev != own.st_dev || handed.st_ino != own.st_ino) return std::nullopt;
  // Succeeds only when the handed descriptor shares the open file that holds the lock.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  // A duplicate shares the open file and so its lock. Reopening the file by a path (even
  // "/dev/fd/<n>") would open it anew, without the lock.
  const int adopted = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (adopted < 0) throw LibSystem::Failure("fcntl", errno);
  ::close(fd);
  return UpdateLock(FileDescriptor(adopted));
}

std::optional<UpdatesHold> UpdateFolder::HoldUpdates(const std::string& path) {
  std::shared_ptr<host::SocketDirectory> directory = host::SocketDirectory::OpenExisting(path, 0);
  if (!directory) return UpdatesHold{};
  UpdateFolder folder(std::move(directory), kMaxPackageBytes);
  folder.EnsureFolder();
  std::optional<UpdateLock> lock = folder.TryLock();
  if (!lock) return std::nullopt;
  return UpdatesHold{std::move(lock)};
}

void UpdateFolder::KeepInstalled(const std::string& pkg) const {
  if (pkg.empty()) throw ArgumentException("pkg");
  if (pkg.front() != '/') throw ArgumentException("The pkg is a full path.", "pkg");
  EnsureFolder();
  const std::string part = PathOf(kInstalledPart);
  try {
    Opened source = LibSystem::Open(pkg, LibSystem::kReadFileFlags);
    if (!source) throw LibSystem::Failure("open", source.error);
    const off_t length = ::lseek(source.fd.Get(), 0, SEEK_END);
    if (length < 0 || ::lseek(source.fd.Get(), 0, SEEK_SET) != 0) {
      throw IoException("It isn't a file.");
    }
    if (length == 0) throw IoException("It is empty.");
    if (length > max_bytes_) {
      throw IoException("It is " + std::to_string(length) +
                        " bytes, more than an installer can be.");
    }
    DeleteFile(part);
    Opened target =
        LibSystem::Open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (!target) throw LibSystem::Failure("open", target.error);

    std::vector<char> buffer(1 << 20);
    int64_t due = length;
    while (due > 0) {
      const size_t ask = static_cast<size_t>(std::min<int64_t>(due, buffer.size()));
      const ssize_t n = ::read(source.fd.Get(), buffer.data(), ask);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw LibSystem::Failure("read", errno);
      if (n == 0) break;
      LibSystem::WriteAll(target.fd.Get(), buffer.data(), static_cast<size_t>(n));
      due -= n;
    }
    if (due > 0)
      throw IoException("It ended " + std::to_string(due) + " bytes short of its length.");
    LibSystem::FullSync(target.fd);
    target.fd.Reset();
    Rename(part, PathOf(kInstalledPkg), true);
  } catch (const std::exception& failure) {
    const bool io = dynamic_cast<const IoException*>(&failure) != nullptr;
    const bool access = dynamic_cast<const AccessDeniedException*>(&failure) != nullptr;
    if (!io && !access) throw;
    BestEffort([&] { DeleteFile(part); });
    throw IoException(failure.what());
  }
}

UpdateFiles::UpdateFiles(std::shared_ptr<const UpdateFolder> folder) : folder_(std::move(folder)) {
  if (!folder_) throw ArgumentException("folder");
}

std::optional<PkgFile> UpdateFiles::OpenIncoming() const {
  return PkgFile::TryOpen(folder_->PathOf(UpdateFolder::kIncomingPkg), folder_->Path());
}

std::optional<PkgFile> UpdateFiles::SetAsideInstalled() const {
  const std::string installed = folder_->PathOf(UpdateFolder::kInstalledPkg);
  const std::string previous = folder_->PathOf(UpdateFolder::kPreviousPkg);
  if (Exists(installed)) Rename(installed, previous, true);
  return PkgFile::TryOpen(previous, folder_->Path());
}

void UpdateFiles::Finish(pb::UpdateOutcome outcome) const {
  const std::string incoming = folder_->PathOf(UpdateFolder::kIncomingPkg);
  const std::string installed = folder_->PathOf(UpdateFolder::kInstalledPkg);
  const std::string previous = folder_->PathOf(UpdateFolder::kPreviousPkg);
  switch (outcome) {
    case pb::UPDATE_OUTCOME_INSTALLED:
      // The new package's postinstall may have kept itself as "installed.pkg" already.
      BestEffort([&] {
        if (Exists(installed)) {
          DeleteFile(incoming);
        } else if (Exists(incoming)) {
          Rename(incoming, installed, false);
        }
      });
      BestEffort([&] { DeleteFile(previous); });
      break;
    case pb::UPDATE_OUTCOME_ROLLED_BACK:
      BestEffort([&] { DeleteFile(incoming); });
      BestEffort([&] {
        if (Exists(previous)) Rename(previous, installed, true);
      });
      break;
    default:
      BestEffort([&] { DeleteFile(incoming); });
      BestEffort([&] {
        if (!Exists(previous)) return;
        if (Exists(installed)) {
          DeleteFile(previous);
        } else {
          Rename(previous, installed, false);
        }
      });
      break;
  }
}

}  // namespace trd::daemon::update
