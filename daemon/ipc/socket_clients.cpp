#include "daemon/ipc/socket_clients.h"

#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::IoException;

namespace {

// Whether the access failure wraps the socket error "not connected".
bool NotConnected(const AccessDeniedException& e) {
  try {
    std::rethrow_if_nested(e);
  } catch (const boost::system::system_error& inner) {
    return inner.code().value() == ENOTCONN;
  } catch (...) {
  }
  return false;
}

// A Unix socket connects at once or not at all: while the listener's queue of connections not
// yet accepted is full, the kernel answers a non-blocking connect with EAGAIN (which Asio's
// connect takes for one in progress, and then reports the unconnected socket as connected). A
// full queue is a server that is there and hasn't yet taken the connections before this one,
// so the connect is tried again after a short pause until it gets in or `limit` fires.
constexpr std::chrono::milliseconds kQueueFullPause{10};

asio::awaitable<void> ConnectWhenQueuedAsync(SocketClients::Socket& socket,
                                             const std::string& socket_path,
                                             base::CancellationToken limit) {
  const asio::local::stream_protocol::endpoint endpoint(socket_path);
  socket.native_non_blocking(true);
  for (;;) {
    if (::connect(socket.native_handle(), endpoint.data(), endpoint.size()) == 0) co_return;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN) throw boost::system::system_error(error, boost::system::system_category());
    co_await base::Delay(kQueueFullPause, limit);
  }
}

}  // namespace

asio::awaitable<SocketClients::Socket> SocketClients::ConnectAsync(
    IpcChannel channel, std::chrono::steady_clock::duration timeout,
    base::CancellationToken token) {
  std::string path = std::string(SocketPaths::kDaemonDirectory) + "/" +
                     std::string(SocketPaths::FileName(channel));
  co_return co_await ConnectAsync(path, &SocketChannelPolicy::CheckServer, timeout,
                                  std::move(token));
}

asio::awaitable<SocketClients::Socket> SocketClients::ConnectAsync(
    const std::string& socket_path, ServerCheck check, std::chrono::steady_clock::duration timeout,
    base::CancellationToken token) {
  if (timeout <= std::chrono::steady_clock::duration::zero()) {
    throw host::interop::ArgumentOutOfRangeException("timeout");
  }
  if (!check) throw ArgumentException("check");
  Socket socket(co_await asio::this_coro::executor);
  socket.open();
  base::CancellationSource limit = base::CancellationSource::CreateLinked(token, timeout);
  co_await ConnectWhenQueuedAsync(socket, socket_path, limit.Token());
  CheckServer(socket, socket_path, check);
  co_return socket;
}

void SocketClients::CheckServer(const Socket& socket, const std::string& path,
                                const ServerCheck& check) {
  SocketCaller server;
  try {
    server = SocketPeers::Read(const_cast<Socket&>(socket).native_handle());
  } catch (const AccessDeniedException& e) {
    if (NotConnected(e)) {
      std::throw_with_nested(IoException("The server at " + path +
                                         " closed the connection before it could be checked."));
    }
    std::throw_with_nested(
        UntrustedSocketServerException("The server at " + path + " can't be read."));
  }
  if (check(server) != CallerCheck::Allowed) {
    throw UntrustedSocketServerException("The server at " + path + " isn't root's.");
  }
}

}  // namespace trd::daemon::ipc
