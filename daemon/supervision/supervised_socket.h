// What the agent's and the indicator's supervision services share: a supervisor's run beside
// the accept loop of its socket, where a socket that stops accepting stops the run and fails
// the service, so that the daemon stops and the service manager starts it again.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/host/socket_directory.h"
#include "daemon/ipc/socket_listener.h"

namespace trd::daemon::supervision {

// Serves `channel`'s socket for a supervisor's slots: `connections` judges each peer and takes
// the one it admits (`CheckPeer`, `HandleAsync`); `log` hears of refusals and handler faults.
template <class Connections, class Log>
std::shared_ptr<ipc::SocketListener> ListenFor(boost::asio::any_io_executor executor,
                                               std::shared_ptr<host::SocketDirectory> directory,
                                               ipc::IpcChannel channel,
                                               std::shared_ptr<Connections> connections,
                                               std::shared_ptr<const Log> log) {
  return ipc::SocketListener::Start(
      std::move(executor), std::move(directory), channel,
      [connections](const ipc::SocketCaller& caller) { return connections->CheckPeer(caller); },
      [connections](ipc::UnixSocket& socket, ipc::SocketCaller caller,
                    base::CancellationToken token) {
        return connections->HandleAsync(socket, std::move(caller), std::move(token));
      },
      [log](const ipc::SocketRefusal& refusal) { log->Refused(refusal); },
      [log](std::exception_ptr e) { log->HandlerFault(e); });
}

using SupervisorRun = std::function<boost::asio::awaitable<void>(base::CancellationToken)>;

// A run that fails at once with `failure` (the supervisor couldn't be made).
SupervisorRun FailedRun(std::exception_ptr failure);

// Runs `run` (given a cancellation linked to `stopping`) until it ends. When the listener's
// accept loop ends first: cancels the run, calls `socket_stopped` with the innermost cause of
// the listener's failure, waits for the run, and fails with the invalid-operation error
// `stopped_text` with the listener's failure nested. A failure of the run other than the
// cancellation this asked for passes on. The listener is disposed on every path.
boost::asio::awaitable<void> RunBesideListenerAsync(
    boost::asio::any_io_executor executor, std::shared_ptr<ipc::SocketListener> listener,
    SupervisorRun run, base::CancellationToken stopping,
    std::function<void(std::exception_ptr)> socket_stopped, std::string stopped_text);

}  // namespace trd::daemon::supervision
