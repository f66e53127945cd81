#include "platform/process/process_handle.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5's socket option, for older headers
#endif

namespace trd::platform::process {

ProcessHandle ProcessHandle::Open(pid_t pid, int* error) {
  int fd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
  if (fd < 0 && error) *error = pid > 0 ? errno : ESRCH;
  return ProcessHandle(fd);
}

ProcessHandle ProcessHandle::OfPeer(int socket_fd, pid_t pid, int* error) {
  int fd = -1;
  socklen_t length = sizeof fd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &fd, &length) == 0)
    return ProcessHandle(fd);
  // Kernels before 6.5 lack the option.
  if (errno != ENOPROTOOPT && errno != EINVAL) {
    if (error) *error = errno;
    return ProcessHandle();
  }
  return Open(pid, error);
}

bool ProcessHandle::Exited() const {
  if (!fd_.Valid()) return false;
  pollfd p{fd_.Get(), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

bool ProcessHandle::WaitForExit(std::chrono::milliseconds limit) const {
  if (!fd_.Valid()) return false;
  pollfd p{fd_.Get(), POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

int ProcessHandle::Kill() const {
  if (!fd_.Valid()) return EBADF;
  return ::syscall(SYS_pidfd_send_signal, fd_.Get(), SIGKILL, nullptr, 0) == 0 ? 0 : errno;
}

}  // namespace trd::platform::process
