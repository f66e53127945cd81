#include "daemon/update/pkg_file.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace trd::daemon::update {

using host::interop::ArgumentException;
using host::interop::IoException;
using host::interop::LibSystem;

std::optional<PkgFile> PkgFile::TryOpen(const std::string& path, const std::string& scratch) {
  if (path.empty()) throw ArgumentException("path");
  if (scratch.empty()) throw ArgumentException("scratch");
  if (path.front() != '/' || scratch.front() != '/') {
    throw ArgumentException("The pkg's and the scratch folder's paths are full paths.", "path");
  }
  host::interop::Opened opened = LibSystem::Open(path, LibSystem::kReadFileFlags);
  if (!opened) {
    if (opened.error == ENOENT) return std::nullopt;
    throw LibSystem::Failure("open", opened.error);
  }
  struct stat st {};
  if (::fstat(opened.fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw IoException(path + " isn't a file.");
  }
  return PkgFile(path, scratch, std::move(opened.fd));
}

int64_t PkgFile::Length() const { return LibSystem::IdentityOf(fd_).size; }

}  // namespace trd::daemon::update
