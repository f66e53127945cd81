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

ChildLogFolder::ChildLogFolder(std::shared_ptr<const SocketDirectory> directory,
                               logging::Logger logger)
    : directory_(std::move(directory)), logger_(std::move(logger)) {
  if (directory_ == nullptr) throw interop::ArgumentException("directory");
}

void ChildLogFolder::NotOpened(ChildLog kind, std::exception_ptr failure) const {
  logger_.Write(logging::LogLevel::Warning,
                "The " + std::string(ChildLogs::Name(kind)) + "'s log " + FileFor(kind) +
                    " can't be opened; the " + std::string(ChildLogs::Name(kind)) +
                    " starts without it.",
                failure);
}

void ChildLogFolder::CutIfOverMax(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_size <= kPreviousGenerationLimit) return;
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return;
  (void)::ftruncate(fd.Get(), kPreviousGenerationLimit);
}

FileDescriptor ChildLogFolder::OpenAppendOnly(const std::string& path, uint32_t owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    throw interop::IoException(path + " is a link.");
  }
  // O_NONBLOCK keeps a FIFO in the log's place from hanging either open (without a reader the
  // open fails); what was opened is checked below, so only a regular file of the owner is used.
  {
    // Created when missing, never truncated.
    FileDescriptor created(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  }
  interop::Opened opened = LibSystem::Open(path, LibSystem::kAppendFileFlags | O_NONBLOCK);
  if (!opened) throw LibSystem::Failure("open", opened.error);
  if (::fstat(opened.fd.Get(), &st) != 0) throw LibSystem::Failure("fstat", errno);
  interop::FileEntry entry = LibSystem::Entry(st);
  if (!S_ISREG(st.st_mode) || entry.owner != owner) {
    throw interop::IoException(path + " isn't a file of the daemon's: a " +
                               std::string(interop::FileKindName(entry.kind)) + " of user " +
                               std::to_string(entry.owner) + ".");
  }
  // The child gets the descriptor as it is: without the flag, as a log is normally opened.
  int flags = ::fcntl(opened.fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened.fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw LibSystem::Failure("fcntl", errno);
  }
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
    return OpenAppendOnly(current, directory_->ExpectedOwner());
  } catch (const interop::IoException&) {
    NotOpened(kind, std::current_exception());
  } catch (const interop::AccessDeniedException&) {
    NotOpened(kind, std::current_exception());
  }
  return std::nullopt;
}

}  // namespace trd::daemon::host
