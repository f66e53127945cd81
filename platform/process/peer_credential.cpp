#include "platform/process/peer_credential.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace trd::platform::process {

size_t PeerCredential::WholeLength() { return sizeof(ucred); }

PeerCredential PeerCredential::Decode(const void* bytes, size_t length) {
  PeerCredential c;
  c.length = length;
  if (length < sizeof(ucred)) return c;
  ucred raw;
  std::memcpy(&raw, bytes, sizeof raw);
  c.pid = raw.pid;
  c.uid = raw.uid;
  c.gid = raw.gid;
  return c;
}

int PeerCredential::Read(int socket_fd, PeerCredential& out) {
  ucred raw{};
  socklen_t length = sizeof raw;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &raw, &length) != 0) return errno;
  out = Decode(&raw, length);
  return 0;
}

bool PeerCredential::PeerClosed(int socket_fd) {
  pollfd p{socket_fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (!(p.revents & (POLLRDHUP | POLLHUP))) return false;
  uint8_t byte;
  return ::recv(socket_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

}  // namespace trd::platform::process
