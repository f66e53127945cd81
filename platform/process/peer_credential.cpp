#include "platform/process/peer_credential.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/posix_files.h"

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

int PeerCredential::PeerSocket(int socket_fd, FileIdentity& out) {
  // The own end's mount (the socket file system's, which the peer's end shares) and inode.
  std::string text;
  base::UniqueDescriptor own_info(
      ::open(("/proc/self/fdinfo/" + std::to_string(socket_fd)).c_str(), O_RDONLY | O_CLOEXEC));
  if (!own_info.Valid()) return errno;
  if (int error = base::ReadUpTo(own_info.Get(), 4096, text); error != 0) return error;
  std::optional<DescriptorInfo> own = ProcessText::Descriptor(text);
  if (!own || own->file.inode > UINT32_MAX) return EIO;

  base::UniqueDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag.Valid()) return errno;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;
  ask.request.sdiag_family = AF_UNIX;
  ask.request.udiag_ino = static_cast<uint32_t>(own->file.inode);
  ask.request.udiag_show = UDIAG_SHOW_PEER;
  ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u;  // any socket of that inode
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.Get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
    return errno;
  }
  alignas(nlmsghdr) char answer[8192];
  ssize_t got = ::recv(diag.Get(), answer, sizeof answer, 0);
  if (got < 0) return errno;
  auto* header = reinterpret_cast<nlmsghdr*>(answer);
  if (!NLMSG_OK(header, static_cast<size_t>(got))) return EIO;
  if (header->nlmsg_type == NLMSG_ERROR) {
    auto* failure = static_cast<nlmsgerr*>(NLMSG_DATA(header));
    return failure->error < 0 ? -failure->error : EIO;
  }
  if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
    return EIO;
  }
  auto* message = static_cast<unix_diag_msg*>(NLMSG_DATA(header));
  if (message->udiag_ino != ask.request.udiag_ino) return EIO;
  int length = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
  for (auto* a = reinterpret_cast<rtattr*>(message + 1); RTA_OK(a, length);
       a = RTA_NEXT(a, length)) {
    if (a->rta_type != UNIX_DIAG_PEER || RTA_PAYLOAD(a) < sizeof(uint32_t)) continue;
    uint32_t peer = 0;
    std::memcpy(&peer, RTA_DATA(a), sizeof peer);
    if (peer == 0) return ENOTCONN;
    out = FileIdentity{own->file.mount_id, peer};
    return 0;
  }
  return ENOTCONN;  // no peer: never connected, or its end is gone
}

}  // namespace trd::platform::process
