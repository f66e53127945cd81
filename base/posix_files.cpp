#include "base/posix_files.h"

#include <unistd.h>

#include <cerrno>

namespace trd::base {

void UniqueDescriptor::Reset(int fd) {
  if (fd_ >= 0 && fd_ != fd) ::close(fd_);
  fd_ = fd;
}

int ReadUpTo(int fd, std::size_t limit, std::string& text) {
  char buf[4096];
  while (text.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace trd::base
