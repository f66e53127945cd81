// The stand-in of the copy tool, for copying an app bundle:
//
//   ditto --noacl --noqtn <source> <copy>
//
// copies the folder tree at <source> to <copy> (which must not exist yet): folders, files with
// their permission bits, and links as links, following none. Access lists and quarantine marks
// are never copied here (the two flags say so). Exits 0, or 1 with the reason; usage errors 2.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/posix_files.h"

namespace {

using trd::base::UniqueDescriptor;

std::string g_problem;

bool Fail(const std::string& path) {
  g_problem = path + ": " + std::strerror(errno);
  return false;
}

bool CopyFile(int from_dir, int to_dir, const std::string& name, mode_t mode,
              const std::string& path) {
  UniqueDescriptor from(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!from) return Fail(path);
  UniqueDescriptor to(
      ::openat(to_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!to) return Fail(path);
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = ::read(from.Get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail(path);
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = ::write(to.Get(), buffer.data() + done, static_cast<size_t>(got - done));
      if (wrote < 0 && errno == EINTR) continue;
      if (wrote <= 0) return Fail(path);
      done += wrote;
    }
  }
  // Permission bits only: a copy never gains set-id bits.
  return ::fchmod(to.Get(), mode & 0777) == 0 || Fail(path);
}

bool CopyTree(int from_dir, int to_dir, const std::string& path) {
  DIR* listing = ::fdopendir(::fcntl(from_dir, F_DUPFD_CLOEXEC, 0));
  if (listing == nullptr) return Fail(path);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    const std::string child = path + "/" + name;
    struct stat st {};
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Fail(child);
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(to_dir, name.c_str(), 0700) != 0) return Fail(child);
      UniqueDescriptor from(
          ::openat(from_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      UniqueDescriptor to(
          ::openat(to_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!from || !to || !CopyTree(from.Get(), to.Get(), child))
        return g_problem.empty() ? Fail(child) : false;
      if (::fchmod(to.Get(), st.st_mode & 0777) != 0) return Fail(child);
    } else if (S_ISREG(st.st_mode)) {
      if (!CopyFile(from_dir, to_dir, name, st.st_mode, child)) return false;
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> target(static_cast<size_t>(st.st_size) + 2);
      ssize_t length = ::readlinkat(from_dir, name.c_str(), target.data(), target.size() - 1);
      if (length < 0) return Fail(child);
      target[static_cast<size_t>(length)] = '\0';
      if (::symlinkat(target.data(), to_dir, name.c_str()) != 0) return Fail(child);
    } else {
      errno = EINVAL;
      return Fail(child);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::string_view(argv[1]) != "--noacl" ||
      std::string_view(argv[2]) != "--noqtn") {
    std::fprintf(stderr, "usage: ditto --noacl --noqtn <source> <copy>\n");
    return 2;
  }
  const std::string source = argv[3];
  const std::string copy = argv[4];
  UniqueDescriptor from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!from || ::fstat(from.Get(), &st) != 0) {
    std::fprintf(stderr, "ditto: %s: %s\n", source.c_str(), std::strerror(errno));
    return 1;
  }
  if (::mkdir(copy.c_str(), 0700) != 0) {
    std::fprintf(stderr, "ditto: %s: %s\n", copy.c_str(), std::strerror(errno));
    return 1;
  }
  UniqueDescriptor to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to || !CopyTree(from.Get(), to.Get(), source) ||
      ::fchmod(to.Get(), st.st_mode & 0777) != 0) {
    std::fprintf(stderr, "ditto: %s\n", g_problem.empty() ? copy.c_str() : g_problem.c_str());
    return 1;
  }
  return 0;
}
