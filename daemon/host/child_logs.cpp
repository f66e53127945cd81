#include "daemon/host/child_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "daemon/host/standard_error.h"

namespace trd::daemon::host {

using interop::FileDescriptor;
using interop::LibSystem;

std::string_view ChildLogs::Name(ChildLog kind) {
  switch (kind) {
    case ChildLog::Helper:
      return "helper";
    case ChildLog::Indicator:
      return "indicator";
  }
  throw interop::ArgumentOutOfRangeException("log");
}

ChildLogFolder::ChildLogFolder(std::shared_ptr<const SocketDirectory> directory)
    : directory_(std::move(directory)) {
  if (directory_ == nullptr) throw interop::ArgumentException("directory");
}

void ChildLogFolder::CutIfOverMax(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_size <= kPreviousGenerationLimit) return;
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  (void)::ftruncate(fd.Get(), kPreviousGenerationLimit);
}

FileDescriptor ChildLogFolder::OpenAppendOnly(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw interop::IoException(path + " is a link.");
  }
  {
    // Created when missing, never truncated.
    FileDescriptor created(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  }
  interop::Opened opened = LibSystem::Open(path, LibSystem::kAppendFileFlags);
  if (!opened) throw LibSystem::Failure("open", opened.error);
  return std::move(opened.fd);
}

std::optional<FileDescriptor> ChildLogFolder::OpenForChild(ChildLog kind) const {
  try {
    directory_->EnsureFolder(kFolder);
    const std::string current = FileFor(kind);
    const std::string previous = PreviousFileFor(kind);
    struct stat st {};
    if (::lstat(current.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= kRotationSize) {
      errno = 0;
      if (::rename(current.c_str(), previous.c_str()) != 0) {
        throw LibSystem::Failure("rename", errno);
      }
    }
    CutIfOverMax(previous);
    return OpenAppendOnly(current);
  } catch (const interop::IoException&) {
    return std::nullopt;
  } catch (const interop::AccessDeniedException&) {
    return std::nullopt;
  }
}

}  // namespace trd::daemon::host
