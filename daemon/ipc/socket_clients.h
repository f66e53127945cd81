// The daemon's own executable as a client of one of the daemon's sockets (the
// command line and the updater copy on "control.sock"): connect within a time
// limit, then check that the server end is root's before anything is sent.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/cancellation.h"
#include "daemon/ipc/ipc_channel.h"
#include "daemon/ipc/ipc_errors.h"
#include "daemon/ipc/socket_caller.h"

namespace trd::daemon::ipc {

struct SocketClients {
  using Socket = boost::asio::local::stream_protocol::socket;
  using ServerCheck = std::function<CallerCheck(const SocketCaller&)>;

  // The channel's socket in the daemon directory, with the root check.
  static boost::asio::awaitable<Socket> ConnectAsync(IpcChannel channel,
                                                     std::chrono::steady_clock::duration timeout,
                                                     base::CancellationToken token);
  // A timeout of zero or less is an argument failure ("timeout"). A connect
  // that doesn't finish in time ends with the cancellation failure; the socket
  // is closed on every failure.
  static boost::asio::awaitable<Socket> ConnectAsync(const std::string& socket_path,
                                                     ServerCheck check,
                                                     std::chrono::steady_clock::duration timeout,
                                                     base::CancellationToken token);
  // Raises "The server at {path} closed the connection before it could be
  // checked." (an IoException), or `UntrustedSocketServerException` "The server
  // at {path} can't be read." / "The server at {path} isn't root's.".
  static void CheckServer(const Socket& socket, const std::string& socket_path,
                          const ServerCheck& check);
};

}  // namespace trd::daemon::ipc
