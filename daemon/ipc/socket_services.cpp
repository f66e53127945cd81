#include "daemon/ipc/socket_services.h"

#include "base/asio_frame_warning.h"
#include "base/first_of.h"
#include "base/task.h"
#include "daemon/host/restart_after_fault.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
namespace console = platform::console;
using host::logging::LogRateLimit;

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
      log_(loggers),
      refusals_(LogRateLimit::kRefusals,
                sources_.clock ? sources_.clock : host::SystemClock::Instance()) {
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
        const std::optional<uint64_t> held_back = self->refusals_.Take(RefusalKind(r));
        if (!held_back) return;
        self->log_.LogWithHeldBack<"LogRefused">(*held_back, FailureOf(r.Error), r.Reason, r.Check);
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
    // Connections that end without being served come one a minute of a kind: any root
    // process can open as many as it likes.
    case ControlOutcome::CallerRejected: {
      const auto kind = static_cast<uint64_t>(r.Check);
      if (const std::optional<uint64_t> held_back = refusals_.Take(LogRateLimit::Kind(105, kind))) {
        log_.LogWithHeldBack<"LogCallerRejected">(*held_back, FailureOf(r.Error), r.Check);
      }
      return;
    }
    default: {
      const auto kind = static_cast<uint64_t>(r.Outcome);
      if (const std::optional<uint64_t> held_back = refusals_.Take(LogRateLimit::Kind(106, kind))) {
        log_.LogWithHeldBack<"LogClosed">(*held_back, FailureOf(r.Error), r.Outcome);
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------

CompanionService::CompanionService(asio::any_io_executor executor,
                                   std::shared_ptr<const host::SocketDirectory> directory,
                                   Sources sources, platform::codesign::TrustAnchors anchors,
                                   const host::logging::LoggerFactory& loggers)
    : BackgroundService(std::move(executor)),
      directory_(std::move(directory)),
      sources_(std::move(sources)),
      log_(std::make_shared<CompanionLog>(loggers)),
      epoch_(std::make_shared<ConsoleEpoch>()) {
  using host::interop::ArgumentException;
  if (!directory_) throw ArgumentException("directory");
  if (!sources_.console) throw ArgumentException("console");
  if (sources_.console_record.empty()) throw ArgumentException("consoleRecord");
  if (!sources_.sessions) throw ArgumentException("sessions");
  if (!sources_.helper_status) throw ArgumentException("helperStatus");
  if (!sources_.helper_link) throw ArgumentException("helperLink");
  if (!sources_.enrollment) throw ArgumentException("enrollment");
  if (!sources_.read_owner) throw ArgumentException("readOwner");
  host::AgentVersion v = sources_.version.value_or(host::AgentVersion::Of());
  version_ =
      std::to_string(v.Major()) + "." + std::to_string(v.Minor()) + "." + std::to_string(v.Build());
  auto console = sources_.console;
  peers_ = std::make_shared<CompanionPeers>(CompanionPeers::ForEndpoint(
      [console] { return ReadConsoleSignIn(*console); }, std::move(anchors)));
}

CompanionService::~CompanionService() { epoch_->Dispose(); }

asio::awaitable<void> CompanionService::ExecuteAsync(base::CancellationToken stopping) {
  auto self = std::static_pointer_cast<CompanionService>(shared_from_this());
  auto log = log_;
  // Shared by every connection for as long as the service runs.
  auto grants = std::make_shared<supervision::IndicatorGrants>(
      sources_.helper_status, sources_.helper_link,
      [log](pb::HelperGrant grant, supervision::GrantsRequestOutcome outcome) {
        log->GrantsRequested(grant, outcome);
      });
  std::weak_ptr<CompanionService> weak = self;
  auto local = std::make_shared<supervision::LocalStopAndClose>(
      sources_.sessions, sources_.audit, [log](int32_t ended) { log->LocalStop(ended); },
      [log](supervision::CloseOutcome outcome, int32_t ended) { log->LocalClose(outcome, ended); },
      [weak](supervision::ReopenOutcome outcome, const std::optional<remote::CloseBlock>& lifted) {
        if (auto service = weak.lock()) service->Reopened(outcome, lifted);
      });
  // Named, not temporaries of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  host::RestartAfterFault::Run run = [self, grants, local](base::CancellationToken cancel) {
    return self->ListenAsync(grants, local, std::move(cancel));
  };
  host::RestartAfterFault::OnFault on_fault = [log](std::exception_ptr e) {
    log->SocketStopped(e);
  };
  host::RestartAfterFault::Delay delay = [](std::chrono::steady_clock::duration d,
                                            base::CancellationToken t) {
    return base::Delay(d, std::move(t));
  };
  co_await host::RestartAfterFault::RunAsync(run, on_fault, kReopenPause, delay, stopping);
}

asio::awaitable<void> CompanionService::ListenAsync(
    std::shared_ptr<supervision::IndicatorGrants> grants,
    std::shared_ptr<supervision::LocalStopAndClose> local, base::CancellationToken cancel) {
  auto self = std::static_pointer_cast<CompanionService>(shared_from_this());
  auto log = log_;
  auto epoch = epoch_;
  // Every change of the console user ends every companion connection.
  std::unique_ptr<remote::ConsoleUserWatcher> watcher = remote::ConsoleUserWatcher::Start(
      sources_.console_record, [epoch] { epoch->Changed(); },
      [log](std::exception_ptr e) { log->ConsoleWatchFault(e); });
  auto peers = peers_;
  std::exception_ptr failure;
  try {
    auto listener = SocketListener::Start(
        Executor(), directory_, IpcChannel::Companion,
        [peers](const SocketCaller& c) { return peers->Check(c); },
        [self, grants, local](UnixSocket& socket, SocketCaller caller,
                              base::CancellationToken token) {
          return self->ServeAsync(socket, std::move(caller), grants, local, std::move(token));
        },
        [log](const SocketRefusal& r) { log->Refused(r); },
        [log](std::exception_ptr e) { log->HandlerFault(e); });
    log_->LogListening();
    co_await RunListener(Executor(), listener, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  // The watch stops after the listener, once a running notice has been handled.
  watcher.reset();
  if (failure) std::rethrow_exception(failure);
}

TRD_ASIO_FRAME_WARNING_OFF
asio::awaitable<void> CompanionService::ServeAsync(
    UnixSocket& socket, SocketCaller caller, std::shared_ptr<supervision::IndicatorGrants> grants,
    std::shared_ptr<supervision::LocalStopAndClose> local, base::CancellationToken cancel) {
  const int32_t pid = caller.ProcessId;
  const int32_t session = caller.AuditSessionId;
  // Only what the process that connected writes is read.
  SenderCheckedSocket input(socket, pid);
  // The connection ends with the listener or at the next change of the console user.
  base::CancellationSource connection =
      base::CancellationSource::CreateLinked({cancel, epoch_->Current()});
  std::exception_ptr failure;
  try {
    int fd = socket.native_handle();
    auto peers = peers_;
    std::function<CallerCheck()> check = [fd, pid, peers] {
      SocketCaller now = SocketPeers::Read(fd);
      if (now.ProcessId != pid) return CallerCheck::WrongProcess;
      return peers->Check(now);
    };
    IndicatorAccept accept =
        co_await CompanionChannel::AcceptAsync(input, socket, check, connection.Token());
    if (accept.Outcome != ChannelAcceptOutcome::Accepted) {
      log_->NotAccepted(pid, accept);
      co_return;
    }
    // The sign-in that owns the connection's session now.
    const remote::ConsoleOwner owner = sources_.read_owner(session);
    if (owner.Kind() != remote::ConsoleOwnerKind::SignedIn || !owner.Account()) {
      log_->LogNoSignIn(pid);
      co_return;
    }
    const std::string account = *owner.Account();
    const auto sign_in_session = static_cast<uint32_t>(session);
    auto log = log_;
    std::shared_ptr<remote::Enrollment> enrollment = sources_.enrollment;

    CompanionSources sources;
    sources.Sessions = sources_.sessions;
    sources.Grants = supervision::IndicatorSessionGrants{grants, session};
    sources.Availability = sources_.availability;
    sources.Updates = sources_.updates;
    sources.Close = IndicatorClose{sign_in_session, account, [local, sign_in_session, account] {
                                     local->Close(sign_in_session, account);
                                   }};
    sources.AccessKey =
        IndicatorAccessKey{[enrollment] { return enrollment->AccessKeyProtected(); },
                           [enrollment](base::CancellationToken t) {
                             return enrollment->NextChangeAsync(std::move(t));
                           }};
    sources.Enrollment = [enrollment] { return enrollment->State(); };
    sources.AgentVersion = version_;
    sources.DeviceId = [enrollment] { return enrollment->DeviceId(); };

    CompanionRequests requests;
    requests.Stop = [local, account] { local->Stop(account); };
    if (sources_.updates) {
      requests.Updates = std::make_shared<IndicatorUpdates>(sources_.updates,
                                                            [log] { log->UpdateCheckRequested(); });
    }
    requests.Reopen = [local, sign_in_session, account] {
      local->Reopen(sign_in_session, account);
    };
    // The process admitted, as it was pinned then: still the signed app, and still the code
    // that connected.
    requests.CheckPeer = [peers, caller] { return peers->Check(caller); };

    log_->LogAccepted(pid);
    IndicatorEnd end =
        co_await CompanionChannel::ServeAsync(input, socket, sources, requests, connection.Token());
    log_->Ended(pid, end);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) co_return;
  // The console moved on: the connection ends, and the app connects again.
  if (base::IsCancellation(failure) && !cancel.IsCancellationRequested() &&
      connection.IsCancellationRequested()) {
    log_->ConsoleChanged(pid);
    co_return;
  }
  std::rethrow_exception(failure);
}
TRD_ASIO_FRAME_WARNING_ON

void CompanionService::Reopened(supervision::ReopenOutcome outcome,
                                const std::optional<remote::CloseBlock>& lifted) {
  if (outcome == supervision::ReopenOutcome::NotRecorded) {
    log_->LogReopenNotRecorded();
    return;
  }
  if (outcome != supervision::ReopenOutcome::Reopened || !lifted) {
    log_->LogReopenIgnored();
    return;
  }
  auto log = log_;
  if (!sources_.restart_indicators) {
    log->LocalReopen(0, 0);
    return;
  }
  sources_.restart_indicators(*lifted, [log](int32_t started, int32_t not_started) {
    log->LocalReopen(started, not_started);
  });
}

}  // namespace trd::daemon::ipc
