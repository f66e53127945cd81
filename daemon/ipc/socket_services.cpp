#include "daemon/ipc/socket_services.h"

#include "base/first_of.h"
#include "base/task.h"
#include "daemon/host/restart_after_fault.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
namespace console = platform::console;

namespace {

// A refusal's failure, for an event that carries one.
host::logging::LogFailure FailureOf(const std::exception_ptr& e) {
  return e ? host::logging::LogFailure(e) : nullptr;
}

// Waits for the listener's accept loop to end or for the stop; then always
// disposes the listener, and raises the loop's failure, if any.
asio::awaitable<void> RunListener(asio::any_io_executor executor,
                                  std::shared_ptr<SocketListener> listener,
                                  base::CancellationToken stop) {
  std::exception_ptr failure;
  try {
    base::Task<> accepting = base::StartTask(executor, listener->WaitAsync());
    auto [ec] = co_await accepting.WaitAsync(stop, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (accepting.IsDone()) failure = accepting.Error();
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await listener->DisposeAsync();
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// ---------------------------------------------------------------------------

ControlSocketService::ControlSocketService(asio::any_io_executor executor,
                                           std::shared_ptr<const host::SocketDirectory> directory,
                                           const host::logging::LoggerFactory& loggers)
    : BackgroundService(std::move(executor)), directory_(std::move(directory)), log_(loggers) {}

asio::awaitable<void> ControlSocketService::ExecuteAsync(base::CancellationToken stopping) {
  auto self = std::static_pointer_cast<ControlSocketService>(shared_from_this());
  auto listener = SocketListener::Start(
      Executor(), directory_, IpcChannel::Control, &SocketChannelPolicy::CheckControl,
      [self](UnixSocket& socket, SocketCaller caller, base::CancellationToken cancel) {
        return self->ServeAsync(socket, std::move(caller), std::move(cancel));
      },
      [self](const SocketRefusal& r) {
        if (!self->refusals_.Take(RefusalKind(r))) return;
        self->log_.LogWith<"LogRefused">(FailureOf(r.Error), r.Reason, r.Check);
      },
      [self](std::exception_ptr e) { self->log_.LogWith<"LogHandlerFault">(e); });
  log_.Log<"LogListening">();
  co_await RunListener(Executor(), listener, stopping);
}

asio::awaitable<void> ControlSocketService::ServeAsync(UnixSocket& socket, SocketCaller,
                                                       base::CancellationToken cancel) {
  int fd = socket.native_handle();
  // The connection's own reading of the peer, made again after the Hello.
  std::function<CallerCheck()> check = [fd] {
    return SocketChannelPolicy::CheckControl(SocketPeers::Read(fd));
  };
  ChannelAccept accept = co_await Handshake::AcceptAsync(IpcChannel::Control, socket, socket, check,
                                                         kHelloTimeout, cancel);
  if (accept.Outcome == ChannelAcceptOutcome::CallerRejected) {
    log_.LogWith<"LogCallerRejected">(FailureOf(accept.Error), accept.Caller);
  } else {
    // No control request is served on this socket yet: the connection ends after the Welcome.
    log_.LogWith<"LogClosed">(FailureOf(accept.Error), accept.Outcome);
  }
}

// ---------------------------------------------------------------------------

CompanionService::CompanionService(asio::any_io_executor executor,
                                   std::shared_ptr<const host::SocketDirectory> directory,
                                   std::shared_ptr<const console::ConsoleStore> console,
                                   CompanionPeers::EndpointTest is_endpoint,
                                   const host::logging::LoggerFactory& loggers)
    : BackgroundService(std::move(executor)), directory_(std::move(directory)), log_(loggers) {
  if (!console) throw host::interop::ArgumentException("console");
  peers_ = std::make_shared<CompanionPeers>([console] { return ReadConsoleSignIn(*console); },
                                            std::move(is_endpoint));
}

void CompanionService::Refused(const SocketRefusal& r) {
  if (!refusals_.Take(RefusalKind(r))) return;
  if (r.Check == CallerCheck::WrongAccount || r.Check == CallerCheck::WrongSession ||
      r.Check == CallerCheck::WrongProcess) {
    log_.Log<"LogNotEndpoint">(r.Check);
  } else {
    log_.LogWith<"LogRefused">(FailureOf(r.Error), r.Reason, r.Check);
  }
}

asio::awaitable<void> CompanionService::ExecuteAsync(base::CancellationToken stopping) {
  auto self = std::static_pointer_cast<CompanionService>(shared_from_this());
  // Named, not temporaries of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  host::RestartAfterFault::Run run = [self](base::CancellationToken cancel) {
    return self->ListenAsync(std::move(cancel));
  };
  host::RestartAfterFault::OnFault on_fault = [self](std::exception_ptr e) {
    self->log_.LogWith<"LogSocketStopped">(e);
  };
  host::RestartAfterFault::Delay delay = [](std::chrono::steady_clock::duration d,
                                            base::CancellationToken t) {
    return base::Delay(d, std::move(t));
  };
  co_await host::RestartAfterFault::RunAsync(run, on_fault, kReopenPause, delay, stopping);
}

asio::awaitable<void> CompanionService::ListenAsync(base::CancellationToken cancel) {
  auto self = std::static_pointer_cast<CompanionService>(shared_from_this());
  auto peers = peers_;
  auto listener = SocketListener::Start(
      Executor(), directory_, IpcChannel::Companion,
      [peers](const SocketCaller& c) { return peers->Check(c); },
      [self](UnixSocket& socket, SocketCaller caller, base::CancellationToken token) {
        return self->ServeAsync(socket, std::move(caller), std::move(token));
      },
      [self](const SocketRefusal& r) { self->Refused(r); },
      [self](std::exception_ptr e) { self->log_.LogWith<"LogHandlerFault">(e); });
  log_.Log<"LogListening">();
  co_await RunListener(Executor(), listener, cancel);
}

asio::awaitable<void> CompanionService::ServeAsync(UnixSocket& socket, SocketCaller caller,
                                                   base::CancellationToken cancel) {
  int fd = socket.native_handle();
  int32_t pid = caller.ProcessId;
  auto peers = peers_;
  std::function<CallerCheck()> check = [fd, pid, peers] {
    SocketCaller now = SocketPeers::Read(fd);
    if (now.ProcessId != pid) return CallerCheck::WrongProcess;
    return peers->Check(now);
  };
  ChannelAccept accept = co_await Handshake::AcceptAsync(IpcChannel::Companion, socket, socket,
                                                         check, kHelloTimeout, cancel);
  if (accept.Outcome != ChannelAcceptOutcome::Accepted) {
    log_.LogWith<"LogNotAccepted">(FailureOf(accept.Error), pid, accept.Outcome, accept.Caller);
    co_return;
  }
  log_.Log<"LogAccepted">(pid);
  // The companion's requests and status are served by its channel's server; without one the
  // connection ends here.
  log_.LogWith<"LogEnded">(nullptr, pid, std::string_view("Closed"));
}

}  // namespace trd::daemon::ipc
