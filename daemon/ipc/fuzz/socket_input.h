// What the daemon's socket fuzz targets share: an input written to one end of a real socket
// pair, that end shut for writing, and a coroutine of the daemon's reading the other end until
// it ends; and the frames the input holds, cut apart on their own, to judge what the reader did.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "ipc/message_framing.h"

namespace trd::daemon::ipc::fuzz {

template <class Op>
void RunOn(const uint8_t* data, size_t size, Op op) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::local::stream_protocol::socket server(io), peer(io);
  asio::local::connect_pair(server, peer);
  // Each read names its writer, this process, for a reader that checks it.
  int on = 1;
  ::setsockopt(server.native_handle(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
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

// The bodies of the complete frames an input starts with (a 4-byte little-endian length of 1 to
// `max_length`, then that many bytes), up to the first that is cut short or out of range.
struct Frames {
  std::vector<std::span<const uint8_t>> Bodies;
  bool Whole = false;  // the input is those frames and nothing more
};

inline Frames SplitFrames(const uint8_t* data, size_t size, uint32_t max_length) {
  constexpr size_t kHeader = trd::ipc::MessageFraming::headerSize;
  Frames frames;
  size_t at = 0;
  while (size - at >= kHeader) {
    uint32_t length = trd::ipc::MessageFraming::ReadLength(data + at);
    if (length == 0 || length > max_length || size - at - kHeader < length) return frames;
    frames.Bodies.emplace_back(data + at + kHeader, length);
    at += kHeader + length;
  }
  frames.Whole = at == size;
  return frames;
}

// Whether each request carried out, in order, is that of the next frame that parses as an
// `Envelope` (a frame of a request dropped on the way may come between), with no frame that
// doesn't parse before it.
template <class Envelope>
bool CarriedOutInOrder(const Frames& frames,
                       const std::vector<typename Envelope::MessageCase>& carried_out) {
  size_t next = 0;
  for (typename Envelope::MessageCase done : carried_out) {
    Envelope message;
    do {
      if (next == frames.Bodies.size()) return false;
      std::span<const uint8_t> body = frames.Bodies[next++];
      if (!message.ParseFromArray(body.data(), static_cast<int>(body.size()))) return false;
    } while (message.message_case() != done);
  }
  return true;
}

}  // namespace trd::daemon::ipc::fuzz
