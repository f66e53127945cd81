// Test support: the server end of "indicator.sock" played by hand: frames
// written and read byte for byte, so a test can send what the daemon never
// would.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "ipc/message_framing.h"

namespace trd::indicator::testing {

namespace pb = tovanremotedesktop::ipc::v1;

inline std::vector<uint8_t> Frame(const std::string& body) {
  std::vector<uint8_t> out(4 + body.size());
  ipc::MessageFraming::WriteLength(static_cast<uint32_t>(body.size()), out.data());
  std::copy(body.begin(), body.end(), out.begin() + 4);
  return out;
}
inline std::vector<uint8_t> Frame(const pb::ServiceToIndicator& m) {
  return Frame(m.SerializeAsString());
}

inline pb::ServiceToIndicator Welcome(uint32_t version = 1) {
  pb::ServiceToIndicator m;
  m.mutable_welcome()->set_protocol_version(version);
  return m;
}

inline pb::ServiceToIndicator Status(const std::string& name) {
  pb::ServiceToIndicator m;
  auto* s = m.mutable_status()->add_sessions();
  s->set_viewer_display_name(name);
  s->set_access(pb::SESSION_ACCESS_CONTROL);
  return m;
}

// One connection's server end, run by the test.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  void send(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  // The next frame's length, or none at the end of the stream.
  std::optional<uint32_t> header() {
    uint8_t bytes[4];
    if (!readAll(bytes, 4)) return std::nullopt;
    return ipc::MessageFraming::ReadLength(bytes);
  }
  std::optional<pb::IndicatorToService> body(uint32_t length) {
    std::string bytes(length, '\0');
    if (!readAll(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size())) return std::nullopt;
    pb::IndicatorToService m;
    if (!m.ParseFromString(bytes)) return std::nullopt;
    return m;
  }
  std::optional<pb::IndicatorToService> message() {
    const auto length = header();
    if (!length) return std::nullopt;
    return body(*length);
  }
  void shutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void close() { ::shutdown(fd_, SHUT_RDWR); }

 private:
  bool readAll(uint8_t* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

}  // namespace trd::indicator::testing
