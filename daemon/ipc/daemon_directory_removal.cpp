#include "daemon/ipc/daemon_directory_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "daemon/remote/active_sessions.h"

namespace trd::daemon::ipc {

using host::SocketDirectory;
using host::interop::FileDescriptor;
using host::interop::IoException;
using host::interop::LibSystem;

namespace {

constexpr const char* kStopBlockName = "local-stop";

std::vector<std::string> NamesIn(const FileDescriptor& directory) {
  const int copy = ::fcntl(directory.Get(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw LibSystem::Failure("fcntl", errno);
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int error = errno;
    ::close(copy);
    throw LibSystem::Failure("fdopendir", error);
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) throw LibSystem::Failure("readdir", error);
  return names;
}

}  // namespace

std::optional<DaemonHold> DaemonDirectoryRemoval::HoldDaemon(const std::string& path,
                                                             uint32_t owner) {
  std::shared_ptr<SocketDirectory> directory;
  try {
    directory = SocketDirectory::OpenExisting(path, owner);
  } catch (const IoException&) {
    return DaemonHold{};
  }
  if (!directory) return DaemonHold{};
  std::optional<FileDescriptor> lock = directory->TryLock();
  if (!lock) return std::nullopt;
  return DaemonHold{std::move(lock)};
}

DaemonDirectoryRemovalOutcome DaemonDirectoryRemoval::Remove(const std::string& path,
                                                             uint32_t owner, remote::UtcTime now) {
  std::shared_ptr<SocketDirectory> directory;
  try {
    directory = SocketDirectory::OpenExisting(path, owner);
  } catch (const IoException&) {
    return DaemonDirectoryRemovalOutcome::NotTheDaemons;
  }
  if (!directory) return DaemonDirectoryRemovalOutcome::Absent;
  remote::StopBlockFile stop_block(directory);
  const bool block_holds = remote::ActiveSessions::SavedBlockHolds(stop_block, now);
  const bool all =
      RemoveEntries(directory->Descriptor(), path, owner,
                    block_holds ? std::optional<std::string>(kStopBlockName) : std::nullopt);
  if (!all) return DaemonDirectoryRemovalOutcome::NotTheDaemons;
  if (block_holds) return DaemonDirectoryRemovalOutcome::StopBlockKept;
  directory.reset();
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    if (errno != ENOTEMPTY && errno != EEXIST) throw LibSystem::Failure("rmdir", errno);
    // Something came in meanwhile (nothing of the daemon's runs, so nobody should add to it).
    std::error_code error;
    std::filesystem::remove_all(path, error);
    if (error) throw LibSystem::Failure("rmdir", error.value());
  }
  return DaemonDirectoryRemovalOutcome::Removed;
}

bool DaemonDirectoryRemoval::RemoveEntries(const FileDescriptor& directory, const std::string& path,
                                           uint32_t owner, const std::optional<std::string>& keep) {
  bool all = true;
  for (const std::string& name : NamesIn(directory)) {
    if (keep && name == *keep) continue;
    std::optional<host::interop::FileEntry> entry = LibSystem::EntryAt(directory, name);
    if (!entry) continue;  // gone meanwhile
    if (entry->kind != host::interop::FileKind::Directory) {
      if (::unlinkat(directory.Get(), name.c_str(), 0) != 0 && errno != ENOENT) {
        throw LibSystem::Failure("unlinkat", errno);
      }
      continue;
    }
    host::interop::Opened sub = LibSystem::OpenAt(directory, name, LibSystem::kDirectoryFlags);
    if (!sub) throw LibSystem::Failure("openat", sub.error);
    const host::interop::FileEntry opened = LibSystem::EntryOf(sub.fd);
    const bool own = opened.owner == owner && (opened.mode & 022) == 0 &&
                     !LibSystem::HasAccessControlList(sub.fd);
    if (!own || !RemoveEntries(sub.fd, path + "/" + name, owner, std::nullopt)) {
      all = false;
      continue;
    }
    sub.fd.Reset();
    if (::unlinkat(directory.Get(), name.c_str(), AT_REMOVEDIR) != 0) {
      throw LibSystem::Failure("unlinkat", errno);
    }
  }
  return all;
}

}  // namespace trd::daemon::ipc
