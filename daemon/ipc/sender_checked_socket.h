// Reads of a connected Unix socket that take only what one process wrote.
//
// With SO_PASSCRED on the socket (its listener's, `SocketPaths::NamesSenders`), the kernel
// attaches the writer's pid to everything sent and never joins the bytes of two writers in one
// read, so each read tells who wrote all of it. A process can name only itself there (or, with
// the rights to, a process of a pid namespace it administers, which the peer checks rule out).
// A read of bytes that another process wrote, or whose writer the kernel didn't name, fails
// with `asio::error::access_denied`; `Foreign` then tells the writer (0 when unnamed).
// Descriptors sent along are closed at once, never kept.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

#include "daemon/ipc/socket_listener.h"

namespace trd::daemon::ipc {

class SenderCheckedSocket {
 public:
  using executor_type = UnixSocket::executor_type;

  SenderCheckedSocket(UnixSocket& socket, pid_t writer) : socket_(socket), writer_(writer) {}

  executor_type get_executor() { return socket_.get_executor(); }
  // The writer of the bytes that a read refused.
  std::optional<pid_t> Foreign() const { return foreign_; }

  // A stream's read: waits until the socket is readable, then takes what one write of the
  // process brought, up to the first buffer's size.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    boost::asio::mutable_buffer first = *boost::asio::buffer_sequence_begin(buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        [this, first, waited = false](auto& self, boost::system::error_code ec = {}) mutable {
          if (ec) return self.complete(ec, 0);
          if (first.size() == 0) return self.complete({}, 0);
          size_t taken = 0;
          if (waited) {
            ec = ReadNow(first, taken);
            if (ec != boost::asio::error::would_block) return self.complete(ec, taken);
          }
          waited = true;
          socket_.async_wait(UnixSocket::wait_read, std::move(self));
        },
        token, socket_);
  }

 private:
  // One non-blocking read; would_block when nothing is there.
  boost::system::error_code ReadNow(boost::asio::mutable_buffer into, size_t& taken);

  UnixSocket& socket_;
  pid_t writer_;
  std::optional<pid_t> foreign_;
};

}  // namespace trd::daemon::ipc
