// What the daemon's socket fuzz targets share: an input written to one end of a real socket
// pair, that end shut for writing, and a coroutine of the daemon's reading the other end until
// it ends.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace trd::daemon::ipc::fuzz {

template <class Op>
void RunOn(const uint8_t* data, size_t size, Op op) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::local::stream_protocol::socket server(io), peer(io);
  asio::local::connect_pair(server, peer);
  // The inputs are small (libFuzzer's -max_len), well within the socket buffer.
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::send(peer.native_handle(), data + done, size - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(peer.native_handle(), SHUT_WR);
  asio::co_spawn(io, op(server), asio::detached);
  io.run();
}

}  // namespace trd::daemon::ipc::fuzz
