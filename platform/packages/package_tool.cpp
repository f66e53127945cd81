#include "platform/packages/package_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace trd::platform::packages {

OpenedPackage OpenPackage(const std::string& path) {
  OpenedPackage opened;
  opened.fd = base::UniqueDescriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!opened.fd) {
    opened.problem = std::strerror(errno);
    return opened;
  }
  if (::fstat(opened.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    opened.problem = "not a file";
    return opened;
  }
  PackageError error;
  opened.contents = PackageArchive::Read(opened.fd.Get(), error);
  if (!opened.contents) opened.problem = error.reason;
  return opened;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// The folder `dir` relative to `parent` (opened without following a link).
base::UniqueDescriptor OpenFolder(int parent, const std::string& dir) {
  return base::UniqueDescriptor(
      ::openat(parent, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The folder that holds `name` (a relative path), walked component by component.
base::UniqueDescriptor OpenParentOf(int root, const std::string& name, std::string& leaf) {
  base::UniqueDescriptor current(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) {
      leaf = name.substr(start);
      return current;
    }
    base::UniqueDescriptor next = OpenFolder(current.Get(), name.substr(start, slash - start));
    if (!next) return {};
    current = std::move(next);
    start = slash + 1;
  }
}

bool WriteAll(int fd, const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t wrote = ::write(fd, data + done, size - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Copies the bytes of `entry` from the package open as `package` to `out`, a piece at a time.
bool CopyData(int package, const PackageEntry& entry, int out) {
  std::vector<char> buffer(1 << 20);
  uint64_t done = 0;
  while (done < entry.size) {
    ssize_t got =
        ::pread(package, buffer.data(), std::min<uint64_t>(buffer.size(), entry.size - done),
                static_cast<off_t>(entry.offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || !WriteAll(out, buffer.data(), static_cast<size_t>(got))) return false;
    done += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

bool WriteEntries(int package, int root, const PackageContents& contents, const std::string& prefix,
                  std::string& problem) {
  for (const PackageEntry& entry : contents.entries) {
    if (entry.name.compare(0, prefix.size(), prefix) != 0 || entry.name.size() == prefix.size()) {
      continue;
    }
    const std::string name = entry.name.substr(prefix.size());
    std::string leaf;
    base::UniqueDescriptor parent = OpenParentOf(root, name, leaf);
    const auto fail = [&](const char* what) {
      problem = name + ": " + what + " (" + std::strerror(errno) + ")";
      return false;
    };
    if (!parent) return fail("its folder can't be opened");
    if (entry.kind == PackageEntry::Kind::Directory) {
      if (::mkdirat(parent.Get(), leaf.c_str(), 0700) != 0) return fail("can't be made");
      if (::fchmodat(parent.Get(), leaf.c_str(), entry.mode, 0) != 0) return fail("can't be set");
      continue;
    }
    base::UniqueDescriptor file(::openat(
        parent.Get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("can't be made");
    if (!CopyData(package, entry, file.Get()) || ::fchmod(file.Get(), entry.mode) != 0 ||
        ::fsync(file.Get()) != 0) {
      return fail("can't be written");
    }
  }
  return true;
}

bool RemoveTree(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent, name.c_str(), 0) == 0;
  base::UniqueDescriptor dir = OpenFolder(parent, name);
  if (!dir) return false;
  DIR* listing = ::fdopendir(::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return false;
  bool removed = true;
  while (dirent* child = ::readdir(listing)) {
    const std::string child_name = child->d_name;
    if (child_name == "." || child_name == "..") continue;
    removed = RemoveTree(dir.Get(), child_name) && removed;
  }
  ::closedir(listing);
  return removed && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace trd::platform::packages
