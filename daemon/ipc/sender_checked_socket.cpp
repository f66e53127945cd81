#include "daemon/ipc/sender_checked_socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trd::daemon::ipc {

boost::system::error_code SenderCheckedSocket::ReadNow(boost::asio::mutable_buffer into,
                                                       size_t& taken) {
  taken = 0;
  if (foreign_) return boost::asio::error::access_denied;
  iovec iov{into.data(), into.size()};
  // Room for the credentials and a few descriptors, which are closed: they are never wanted.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
    return {errno, boost::system::system_category()};
  }
  std::optional<ucred> sender;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET) continue;
    if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
      ucred credential;
      std::memcpy(&credential, CMSG_DATA(c), sizeof credential);
      sender = credential;
    } else if (c->cmsg_type == SCM_RIGHTS) {
      const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < count; ++i) {
        int fd;
        std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
        ::close(fd);
      }
    }
  }
  if (n == 0) return boost::asio::error::eof;
  if (!sender || sender->pid != writer_) {
    foreign_ = sender ? sender->pid : 0;
    return boost::asio::error::access_denied;
  }
  taken = static_cast<size_t>(n);
  return {};
}

}  // namespace trd::daemon::ipc
