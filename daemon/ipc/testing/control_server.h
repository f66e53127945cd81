// An in-test server of "control.sock" for the command line's tests: a real Unix socket at a
// path of the test's, served on an event loop of its own, each connection by the test's
// function: the daemon's own control connection with handlers of the test's, or a script that
// misbehaves on purpose.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/ipc/control_channel.h"
#include "daemon/ipc/socket_clients.h"
#include "daemon/ipc/socket_control_client.h"

namespace trd::daemon::ipc::testing {

class ControlServer {
 public:
  using Serve = std::function<boost::asio::awaitable<void>(UnixSocket)>;

  // Serves every connection with `serve`; the socket gets mode 0600, as the daemon's.
  ControlServer(std::string path, Serve serve)
      : path_(std::move(path)),
        serve_(std::move(serve)),
        acceptor_(io_),
        work_(io_.get_executor()) {
    std::filesystem::remove(path_);
    acceptor_.open();
    acceptor_.bind(boost::asio::local::stream_protocol::endpoint(path_));
    ::chmod(path_.c_str(), 0600);
    acceptor_.listen();
    boost::asio::co_spawn(io_, AcceptLoop(), boost::asio::detached);
    // Back only once the loop waits for a connection, with its accept set up: a test may fork a
    // client next, and a child forked while this thread allocates could find a lock held forever.
    std::promise<void> waiting;
    boost::asio::post(io_, [&waiting] { waiting.set_value(); });
    thread_ = std::thread([this] { io_.run(); });
    waiting.get_future().wait();
  }
  // Serves every connection as the daemon does, with `handlers` made afresh for each.
  ControlServer(std::string path, std::function<ControlHandlers()> handlers)
      : ControlServer(std::move(path), [this, handlers](UnixSocket socket) {
          return ServeControl(std::move(socket), handlers());
        }) {}
  ~ControlServer() {
    boost::asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
    });
    work_.reset();
    io_.stop();
    thread_.join();
    std::filesystem::remove(path_);
  }

  const std::string& Path() const { return path_; }
  int Connections() const { return connections_.load(); }
  // The outcome of the last connection the daemon's way served.
  ControlOutcome LastOutcome() const { return last_outcome_.load(); }
  int Served() const { return served_.load(); }

  // A client of this server, with the root check of the daemon's socket.
  static SocketControlClient::Connect ConnectTo(std::string path) {
    return [path](SocketControlClient::Duration timeout, base::CancellationToken cancel) {
      return SocketClients::ConnectAsync(path, &SocketChannelPolicy::CheckServer, timeout,
                                         std::move(cancel));
    };
  }

 private:
  boost::asio::awaitable<void> AcceptLoop() {
    for (;;) {
      UnixSocket socket(io_);
      boost::system::error_code ec;
      co_await acceptor_.async_accept(socket,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
      if (ec) co_return;
      ++connections_;
      boost::asio::co_spawn(io_, serve_(std::move(socket)), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> ServeControl(UnixSocket socket, ControlHandlers handlers) {
    try {
      ControlResult result = co_await ControlConnection::ServeAsync(
          socket, socket, [] { return CallerCheck::Allowed; }, std::move(handlers), {});
      last_outcome_ = result.Outcome;
    } catch (...) {
    }
    ++served_;
  }

  std::string path_;
  Serve serve_;
  boost::asio::io_context io_;
  boost::asio::local::stream_protocol::acceptor acceptor_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
  std::atomic<int> connections_{0};
  std::atomic<int> served_{0};
  std::atomic<ControlOutcome> last_outcome_{ControlOutcome::ProtocolViolation};
};

}  // namespace trd::daemon::ipc::testing
