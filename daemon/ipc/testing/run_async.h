// Test helpers: run one coroutine to its end on a private io_context, and a
// connected pair of Unix stream sockets.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_future.hpp>

namespace trd::daemon::ipc::testing {

template <class T>
T RunAsync(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto future = boost::asio::co_spawn(io, std::move(op), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

struct SocketPair {
  explicit SocketPair(boost::asio::io_context& io) : daemon(io), peer(io) {
    boost::asio::local::connect_pair(daemon, peer);
  }
  // Writes raw bytes from the peer's side, optionally ending its output.
  void PeerWrite(const std::string& bytes, bool end = true) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n =
          ::send(peer.native_handle(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (end) ::shutdown(peer.native_handle(), SHUT_WR);
  }
  // Everything the daemon's side wrote, once it has closed or shut down its end.
  std::string PeerReadAll() {
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(peer.native_handle(), buf, sizeof buf)) > 0)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }
  boost::asio::local::stream_protocol::socket daemon;
  boost::asio::local::stream_protocol::socket peer;
};

inline std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string f(4, '\0');
  for (int i = 0; i < 4; ++i) f[i] = static_cast<char>(n >> (8 * i));
  return f + body;
}

template <class M>
std::string FrameOf(const M& message) {
  return Frame(message.SerializeAsString());
}

}  // namespace trd::daemon::ipc::testing
