// An opened installer package: its path, the read-only descriptor it was opened on (every
// later reading of the package goes through that descriptor, never the path again), and the
// scratch folder in which it may be expanded.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/host/interop/lib_system.h"

namespace trd::daemon::update {

class PkgFile {
 public:
  // Opens `path` read-only, without following a link. None when nothing is at the path; an
  // entry that isn't a regular file is an `IoException` "<path> isn't a file."; any other
  // failure of the open is the "open" failure. Both paths must be full paths
  // (`ArgumentException` "path" / "scratch", or "The pkg's and the scratch folder's paths are
  // full paths.").
  static std::optional<PkgFile> TryOpen(const std::string& path, const std::string& scratch);

  const std::string& Path() const { return path_; }
  const std::string& Scratch() const { return scratch_; }
  const host::interop::FileDescriptor& Descriptor() const { return fd_; }
  int64_t Length() const;

 private:
  PkgFile(std::string path, std::string scratch, host::interop::FileDescriptor fd)
      : path_(std::move(path)), scratch_(std::move(scratch)), fd_(std::move(fd)) {}

  std::string path_;
  std::string scratch_;
  host::interop::FileDescriptor fd_;
};

}  // namespace trd::daemon::update
