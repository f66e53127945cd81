// One of the daemon's Unix-domain sockets: a stale socket of an earlier run
// removed, bound in the daemon directory with the channel's mode, and an accept
// loop that judges every peer from the kernel's account of it before a byte is
// read, holds the channel's cap on connections, and serves each admitted
// connection on its own task. A refused peer sees its connection closed with
// nothing written.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/cancellation.h"
#include "daemon/host/socket_directory.h"
#include "daemon/ipc/ipc_channel.h"
#include "daemon/ipc/socket_caller.h"

namespace trd::daemon::ipc {

using UnixSocket = boost::asio::local::stream_protocol::socket;

enum class SocketRefusalReason : int32_t { CallerRejected = 0, Busy = 1 };
std::string_view LogName(SocketRefusalReason reason);
inline std::string_view LogName(CallerCheck check) { return CallerCheckName(check); }

struct SocketRefusal {
  SocketRefusalReason Reason = SocketRefusalReason::CallerRejected;
  CallerCheck Check = CallerCheck::Allowed;
  std::exception_ptr Error;
  friend bool operator==(const SocketRefusal& a, const SocketRefusal& b) {
    return a.Reason == b.Reason && a.Check == b.Check && a.Error == b.Error;
  }
};
// The kind of a refusal (its reason and check), for the logs that write one entry of a kind per
// interval.
inline uint64_t RefusalKind(const SocketRefusal& refusal) {
  return (static_cast<uint64_t>(refusal.Reason) << 32) | static_cast<uint32_t>(refusal.Check);
}
// "SocketRefusal { Reason = Busy, CallerCheck = Allowed, Error =  }"
std::string LogText(const SocketRefusal& refusal);

class SocketListener : public std::enable_shared_from_this<SocketListener> {
 public:
  using CheckPeer = std::function<CallerCheck(const SocketCaller&)>;
  // The socket stays the listener's: it is closed when the returned task ends.
  using HandleConnection = std::function<boost::asio::awaitable<void>(UnixSocket&, SocketCaller,
                                                                      base::CancellationToken)>;
  using OnRefused = std::function<void(const SocketRefusal&)>;
  using OnHandlerFault = std::function<void(std::exception_ptr)>;

  // Binds and listens, then starts the accept loop on `executor`. Failures:
  // "{path} is there, and isn't a socket of the daemon's.", "The socket bound at
  // {path} isn't in the daemon's socket directory.", the `Failure` of
  // "unlinkat" or "fchmodat", and the socket failures of bind and listen.
  static std::shared_ptr<SocketListener> Start(
      boost::asio::any_io_executor executor, std::shared_ptr<const host::SocketDirectory> directory,
      IpcChannel channel, CheckPeer check_peer, HandleConnection handle_connection,
      OnRefused on_refused, OnHandlerFault on_handler_fault);

  ~SocketListener();

  // Completes when the accept loop has ended: quietly after a stop, with its
  // failure when something other than a stop ended it.
  boost::asio::awaitable<void> WaitAsync();
  // Stops accepting, fires the cancellation every handler was given, and waits
  // for the loop and every running serve to end. Raises the loop's failure.
  boost::asio::awaitable<void> DisposeAsync();

  // A fault seam for tests: the accept loop of every running listener of `channel` ends with
  // `error`, as when accepting fails (a socket's path removed under a listener doesn't make
  // accept fail, so tests have no other way to a failing accept).
  static void FailAcceptsForTesting(IpcChannel channel, boost::system::error_code error);

  IpcChannel Channel() const { return channel_; }
  const std::string& SocketPath() const { return path_; }
  // Connections being served now.
  int Active() const;
  // Completes once fewer connections than the channel's cap are being served (a connection's slot
  // is given back only after its handler has returned), or once the accept loop has ended. Throws
  // the cancellation error when `cancel` fires first.
  boost::asio::awaitable<void> WaitForFreeSlotAsync(base::CancellationToken cancel);

 private:
  struct State;
  SocketListener(boost::asio::any_io_executor executor,
                 std::shared_ptr<const host::SocketDirectory> directory, IpcChannel channel);
  void Bind();
  boost::asio::awaitable<void> AcceptLoop();
  boost::asio::awaitable<void> Serve(std::shared_ptr<UnixSocket> socket, SocketCaller caller);
  // Judges an accepted socket: the caller, or none after refusing it.
  std::optional<SocketCaller> Admit(UnixSocket& socket);
  void Refuse(UnixSocket& socket, SocketRefusal refusal);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<const host::SocketDirectory> directory_;
  IpcChannel channel_;
  std::string name_;
  std::string path_;
  std::unique_ptr<boost::asio::local::stream_protocol::acceptor> acceptor_;
  CheckPeer check_peer_;
  HandleConnection handle_connection_;
  OnRefused on_refused_;
  OnHandlerFault on_handler_fault_;
  base::CancellationSource stop_;
  std::shared_ptr<State> state_;
  boost::system::error_code injected_fault_;  // under state_->mutex
  base::CancellationSource fault_wake_;
};

}  // namespace trd::daemon::ipc
