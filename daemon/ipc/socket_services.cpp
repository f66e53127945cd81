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
                                           Sources sources,
                                           const host::logging::LoggerFactory& loggers)
    : BackgroundService(std::move(executor)),
      directory_(std::move(directory)),
      sources_(std::move(sources)),
      log_(loggers) {
  if (!directory_) throw host::interop::ArgumentException("directory");
  if (!sources_.status) throw host::interop::ArgumentException("status");
  if (!sources_.enrollment) throw host::interop::ArgumentException("enrollment");
  if (!sources_.sessions) throw host::interop::ArgumentException("sessions");
}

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

void ControlSocketService::CloseEnded(const remote::CloseBlock& ended) {
  if (!sources_.restart_indicators) return;
  auto self = std::static_pointer_cast<ControlSocketService>(shared_from_this());
  sources_.restart_indicators(ended, [self](int32_t started, int32_t not_started) {
    self->log_.Log<"LogCloseEnded">(started, not_started);
  });
}

ControlHandlers ControlSocketService::HandlersFor(std::function<std::string()> account) {
  auto self = std::static_pointer_cast<ControlSocketService>(shared_from_this());
  std::shared_ptr<remote::Enrollment> enrollment = sources_.enrollment;
  std::shared_ptr<remote::ActiveSessions> sessions = sources_.sessions;
  auto close_ended = [self](const remote::CloseBlock& ended) { self->CloseEnded(ended); };
  ControlHandlers h;
  h.Status = [status = sources_.status] { return status->Current(); };
  h.Enroll = [=](std::string token, AccessKeyBytes key,
                 base::CancellationToken cancel) -> asio::awaitable<pb::EnrollOutcome> {
    std::string who = account();
    co_return co_await EnrollEndsClose::RunAsync(
        [&]() { return enrollment->EnrollAsync(std::move(token), who, key, false, cancel); },
        sessions, close_ended);
  };
  h.EnrollRemovingAccessKey =
      [=](std::string token, base::CancellationToken cancel) -> asio::awaitable<pb::EnrollOutcome> {
    std::string who = account();
    co_return co_await EnrollEndsClose::RunAsync(
        [&]() {
          return enrollment->EnrollAsync(std::move(token), who, std::nullopt, true, cancel);
        },
        sessions, close_ended);
  };
  // The access-key functions answer at once.
  h.AccessKey = [=](AccessKeyBytes key,
                    base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
    co_return enrollment->SetAccessKey(key, account(), false, false);
  };
  h.AccessKeyIfNone = [=](std::span<const uint8_t> key,
                          base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
    co_return enrollment->SetAccessKeyIfNone(key, account());
  };
  h.RemoveAccessKeyEndingProtection =
      [=](base::CancellationToken) -> asio::awaitable<pb::AccessKeyResponse> {
    co_return enrollment->SetAccessKey(std::nullopt, account(), false, true);
  };
  h.AccessKeyId = [enrollment] { return enrollment->AccessKeyId(); };
  h.HoldForUpdate = sources_.hold_for_update;
  h.HoldForAccessKey = ControlHandlers::ForAccessKeyHold(sessions);
  return h;
}

asio::awaitable<void> ControlSocketService::ServeAsync(UnixSocket& socket, SocketCaller,
                                                       base::CancellationToken cancel) {
  int fd = socket.native_handle();
  // The connection's own reading of the peer, made again after the Hello; the handlers' account
  // is that reading's.
  auto reading = std::make_shared<std::optional<SocketCaller>>();
  std::function<CallerCheck()> check = [fd, reading] {
    *reading = SocketPeers::Read(fd);
    return SocketChannelPolicy::CheckControl(**reading);
  };
  ControlHandlers handlers = HandlersFor(
      [reading] { return remote::Accounts::GeneratedUid((*reading)->AccountUserId()); });
  ControlResult result =
      co_await ControlConnection::ServeAsync(socket, socket, check, std::move(handlers), cancel);
  LogResult(result);
}

void ControlSocketService::LogResult(const ControlResult& r) const {
  switch (r.Outcome) {
    case ControlOutcome::StatusServed:
      log_.Log<"LogStatusServed">();
      return;
    case ControlOutcome::EnrollServed:
      log_.Log<"LogEnrollServed">(r.EnrollOutcome);
      return;
    case ControlOutcome::AccessKeyServed:
      log_.Log<"LogAccessKeyServed">();
      return;
    case ControlOutcome::UpdateHoldServed:
      log_.Log<"LogUpdateHoldServed">(r.UpdateHoldOutcome);
      return;
    case ControlOutcome::AccessKeyHoldServed:
      log_.Log<"LogAccessKeyHoldServed">();
      return;
    case ControlOutcome::CallerRejected:
      log_.LogWith<"LogCallerRejected">(FailureOf(r.Error), r.Check);
      return;
    default:
      log_.LogWith<"LogClosed">(FailureOf(r.Error), r.Outcome);
      return;
  }
}

// ---------------------------------------------------------------------------

CompanionService::CompanionService(asio::any_io_executor executor,
                                   std::shared_ptr<const host::SocketDirectory> directory,
                                   std::shared_ptr<const console::ConsoleStore> console,
                                   platform::codesign::TrustAnchors anchors,
                                   const host::logging::LoggerFactory& loggers)
    : BackgroundService(std::move(executor)), directory_(std::move(directory)), log_(loggers) {
  if (!console) throw host::interop::ArgumentException("console");
  peers_ = std::make_shared<CompanionPeers>(CompanionPeers::ForEndpoint(
      [console] { return ReadConsoleSignIn(*console); }, std::move(anchors)));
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
