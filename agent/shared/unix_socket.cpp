#include "agent/shared/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "platform/process/peer_credential.h"
#include "platform/process/process_readings.h"

namespace trd::agent::shared {

SocketFailure::SocketFailure(std::string call, int32_t code)
    : call_(std::move(call)),
      code_(code),
      text_(fmt::format("SocketFailure(call: \"{}\", code: {})", call_, code)) {}

SessionEnd SocketFailure::connectEnd() const {
  return code_ == EPERM || code_ == EACCES ? SessionEnd::accessDenied : SessionEnd::noService;
}

const size_t UnixSocket::maxPathBytes = sizeof(sockaddr_un::sun_path) - 1;

std::shared_ptr<UnixSocket> UnixSocket::connect(std::string_view path,
                                                std::chrono::nanoseconds timeLimit) {
  if (path.size() > maxPathBytes) throw SocketFailure("connect", ENAMETOOLONG);
  // Close-on-exec is set atomically, so a child started meanwhile never inherits it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SocketFailure("socket", errno);
  std::shared_ptr<UnixSocket> socket(new UnixSocket(fd));

  // On Linux a connect to a listener whose backlog is full waits up to the send
  // timeout; without one it would wait for good.
  const int64_t ns = std::max<int64_t>(timeLimit.count(), 1'000);
  timeval limit{static_cast<time_t>(ns / 1'000'000'000),
                static_cast<suseconds_t>((ns % 1'000'000'000) / 1'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
    throw SocketFailure("setsockopt", errno);
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) throw SocketFailure("connect", errno);
  // Writes block without a limit of their own once connected.
  const timeval none{};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
    throw SocketFailure("setsockopt", errno);
  }
  return socket;
}

UnixSocket::~UnixSocket() { ::close(descriptor_); }

void UnixSocket::write(std::span<const uint8_t> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(descriptor_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      throw SocketFailure("write", EPIPE);
    } else if (errno != EINTR) {
      throw SocketFailure("write", errno);
    }
  }
}

size_t UnixSocket::read(std::span<uint8_t> buffer) {
  for (;;) {
    const ssize_t n = ::read(descriptor_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) throw SocketFailure("read", errno);
  }
}

void UnixSocket::shutdown() {
  ::shutdown(descriptor_, SHUT_WR);
  ::shutdown(descriptor_, SHUT_RD);
}

PeerCheckFailure::PeerCheckFailure(Case c, std::string message)
    : case_(c), message_(std::move(message)) {
  switch (c) {
    case Case::untrusted:
      text_ = fmt::format("untrusted(\"{}\")", message_);
      break;
    case Case::unreadable:
      text_ = fmt::format("unreadable(\"{}\")", message_);
      break;
    case Case::closedBeforeCheck:
      text_ = "closedBeforeCheck";
      break;
  }
}

namespace ServerPeerCheck {

int64_t ExpectedCredentialLength() {
  return static_cast<int64_t>(platform::process::PeerCredential::WholeLength());
}

PeerCheckFailure readFailure(int error) {
  if (error == ENOTCONN) return PeerCheckFailure::closedBeforeCheck();
  return PeerCheckFailure::unreadable(
      fmt::format("The server's credential or audit token cannot be read (errno {}).", error));
}

Readings readings(const UnixSocket& socket) {
  const int fd = socket.descriptor();
  // The kernel keeps answering the peer credential after a hang-up, so the
  // hang-up is looked for first.
  if (platform::process::PeerCredential::PeerClosed(fd)) throw readFailure(ENOTCONN);
  platform::process::PeerCredential credential;
  if (int error = platform::process::PeerCredential::Read(fd, credential); error != 0)
    throw readFailure(error);
  Readings r;
  r.credentialLength = static_cast<int64_t>(credential.length);
  r.credentialVersion = 0;
  r.credentialUserID = credential.uid;
  r.processID = credential.pid;
  if (credential.pid <= 0) throw readFailure(ESRCH);
  int error = 0;
  std::optional<uint32_t> effective =
      platform::process::ProcessReadings::EffectiveUserId(credential.pid, &error);
  if (!effective) throw readFailure(error);
  r.tokenUserID = *effective;
  return r;
}

void evaluate(int64_t credentialLength, uint32_t credentialVersion, uint32_t credentialUserID,
              uint32_t tokenUserID, uint32_t expectedUserID) {
  const int64_t expectedLength = ExpectedCredentialLength();
  if (credentialLength != expectedLength) {
    throw PeerCheckFailure::untrusted(
        fmt::format("The kernel returned {} bytes of the server's credential, not {}.",
                    credentialLength, expectedLength));
  }
  if (credentialVersion != 0) {
    throw PeerCheckFailure::untrusted(
        fmt::format("The server's credential is version {}, not {}.", credentialVersion, 0));
  }
  if (tokenUserID != credentialUserID) {
    throw PeerCheckFailure::untrusted(
        fmt::format("The server connected as user {}, but its socket was last used by user {}.",
                    credentialUserID, tokenUserID));
  }
  if (tokenUserID != expectedUserID) {
    throw PeerCheckFailure::untrusted(
        fmt::format("The server is user {}, not {}.", tokenUserID, expectedUserID));
  }
}

void check(const UnixSocket& socket, uint32_t expectedUserID) {
  const Readings r = readings(socket);
  evaluate(r.credentialLength, r.credentialVersion, r.credentialUserID, r.tokenUserID,
           expectedUserID);
}

}  // namespace ServerPeerCheck

}  // namespace trd::agent::shared
