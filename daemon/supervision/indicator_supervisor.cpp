#include "daemon/supervision/indicator_supervisor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::ArgumentException;

std::string_view LogName(IndicatorRun run) {
  switch (run) {
    case IndicatorRun::Stable:
      return "Stable";
    case IndicatorRun::UserChanged:
      return "UserChanged";
    case IndicatorRun::Failed:
      return "Failed";
  }
  return "Failed";
}

IndicatorSupervisor::IndicatorSupervisor(asio::any_io_executor executor, Parts parts)
    : executor_(std::move(executor)), parts_(std::move(parts)) {
  if (!parts_.console) throw ArgumentException("console");
  if (!parts_.read_owner) throw ArgumentException("readOwner");
  if (!parts_.sessions) throw ArgumentException("sessions");
  if (!parts_.log) throw ArgumentException("log");
  if (!parts_.attacher) throw ArgumentException("attacher");
  auto log = parts_.log;
  local_ = std::make_shared<LocalStopAndClose>(
      parts_.sessions, parts_.audit, [log](int32_t ended) { log->LocalStop(ended); },
      [log](CloseOutcome outcome, int32_t ended) { log->LocalClose(outcome, ended); });
}

bool IndicatorSupervisor::StillSignedIn(int32_t session, const std::string& account) const {
  if (parts_.console->Active() != session) return false;
  ConsoleOwner owner = parts_.read_owner(session);
  return owner.Kind() == ConsoleOwnerKind::SignedIn && owner.Account() == account;
}

asio::awaitable<void> IndicatorSupervisor::RunAsync(base::CancellationToken cancel) {
  auto self = shared_from_this();
  int32_t failures = 0;
  for (;;) {
    auto [session, account] = co_await WaitForSignInAsync(cancel);
    IndicatorRun run = co_await RunAttachedAsync(session, account, cancel);
    cancel.ThrowIfCancellationRequested();
    if (run == IndicatorRun::Stable) {
      failures = 0;
    } else if (parts_.sessions->IsClosedFor(static_cast<uint32_t>(session), account)) {
      // The indicator exits when its own sign-in closed remote access: wait for it again.
      failures = 0;
    } else if (run == IndicatorRun::Failed && StillSignedIn(session, account)) {
      ++failures;
      std::chrono::nanoseconds delay =
          Backoff(failures, parts_.timings.FirstBackoff, parts_.timings.MaxBackoff);
      parts_.log->LogBackingOff(delay, failures);
      co_await BackOffAsync(delay, session, account, cancel);
    }
  }
}

asio::awaitable<IndicatorSupervisor::SignInPair> IndicatorSupervisor::WaitForSignInAsync(
    base::CancellationToken cancel) {
  bool told = false;
  for (;;) {
    if (std::optional<int32_t> session = parts_.console->Active()) {
      ConsoleOwner owner = parts_.read_owner(*session);
      if (owner.Kind() == ConsoleOwnerKind::SignedIn && owner.Account()) {
        co_return SignInPair{*session, *owner.Account()};
      }
    }
    if (!told) parts_.log->LogWaitingForUser();
    told = true;
    co_await parts_.console->WaitForChangeAsync(parts_.timings.SessionRecheck, cancel);
  }
}

asio::awaitable<void> IndicatorSupervisor::BackOffAsync(std::chrono::nanoseconds delay,
                                                        int32_t session, std::string account,
                                                        base::CancellationToken cancel) {
  const auto deadline = std::chrono::steady_clock::now() + delay;
  for (;;) {
    auto remaining = deadline - std::chrono::steady_clock::now();
    if (remaining <= std::chrono::steady_clock::duration::zero()) co_return;
    co_await parts_.console->WaitForChangeAsync(remaining, cancel);
    if (!StillSignedIn(session, account)) co_return;
  }
}

asio::awaitable<IndicatorRun> IndicatorSupervisor::RunAttachedAsync(
    int32_t session, std::string account, base::CancellationToken cancel) {
  parts_.log->LogWaitingForAttach(session);
  auto log = parts_.log;
  auto scope = std::make_shared<base::TaskScope>(
      executor_, cancel, [log](std::exception_ptr e) { log->HandlerFault(std::move(e)); });
  auto attached_pid = std::make_shared<std::atomic<int32_t>>(0);
  scope->Start(WatchUserAsync(attached_pid, session, account, scope));
  IndicatorRun run = IndicatorRun::Failed;
  std::exception_ptr error;
  std::shared_ptr<AttachedConnection> connection;
  try {
    connection = co_await parts_.attacher->WaitForConnectionAsync(session, scope->Token());
    attached_pid->store(connection->ProcessId());
    parts_.log->LogAttached(connection->ProcessId());
    run = co_await ServeAsync(connection, session, account, scope->Token());
  } catch (...) {
    error = std::current_exception();
  }
  // The indicator is the service manager's job: it is let go, never stopped.
  if (connection) co_await connection->DisposeAsync();
  if (error && base::IsCancellation(error) && scope->IsCancellationRequested() &&
      !cancel.IsCancellationRequested()) {
    run = IndicatorRun::UserChanged;
    error = nullptr;
  }
  co_await scope->StopAsync();
  if (error) std::rethrow_exception(error);
  co_return run;
}

asio::awaitable<void> IndicatorSupervisor::WatchUserAsync(std::shared_ptr<std::atomic<int32_t>> pid,
                                                          int32_t session, std::string account,
                                                          ScopePtr scope) {
  for (;;) {
    co_await parts_.console->WaitForChangeAsync(parts_.timings.SessionRecheck, scope->Token());
    if (StillSignedIn(session, account)) continue;
    if (int32_t p = pid->load()) parts_.log->LogUserChanged(p);
    scope->Cancel();
    co_return;
  }
}

asio::awaitable<IndicatorRun> IndicatorSupervisor::ServeAsync(
    std::shared_ptr<AttachedConnection> connection, int32_t session, std::string account,
    base::CancellationToken cancel) {
  const int32_t pid = connection->ProcessId();
  UnixSocket& pipe = connection->Pipe();
  // Named, not a temporary: g++ 12 destroys a converted temporary argument of a coroutine
  // twice.
  std::function<ipc::CallerCheck()> check_caller = [connection] {
    return connection->CheckCaller();
  };
  ipc::IndicatorAccept accept = co_await ipc::IndicatorChannel::AcceptAsync(
      ipc::IpcChannel::Indicator, pipe, pipe, check_caller, parts_.timings.HandshakeTimeout,
      cancel);
  if (accept.Outcome != ipc::IndicatorAcceptOutcome::Accepted) {
    parts_.log->NotAccepted(pid, accept);
    co_return IndicatorRun::Failed;
  }
  parts_.log->LogAccepted(pid);
  const auto accepted_at = std::chrono::steady_clock::now();

  auto log = parts_.log;
  auto local = local_;
  std::shared_ptr<ipc::IndicatorUpdates> updates;
  if (parts_.updates) {
    updates = std::make_shared<ipc::IndicatorUpdates>(parts_.updates,
                                                      [log] { log->UpdateCheckRequested(); });
  }
  // Of the types the channel takes, not converted: g++ 12 destroys a converted temporary
  // argument of a coroutine twice.
  std::optional<ipc::IndicatorClose> close = ipc::IndicatorClose{
      static_cast<uint32_t>(session), account,
      [local, session, account] { local->Close(static_cast<uint32_t>(session), account); }};
  std::function<void()> on_stop = [local, account] { local->Stop(account); };
  std::optional<IndicatorSessionGrants> grants;
  if (parts_.grants) grants = IndicatorSessionGrants{parts_.grants, session};
  std::optional<ipc::IndicatorMenuRequests> menu;
  if (parts_.menu) menu = parts_.menu->For(account);

  ipc::IndicatorEnd end = co_await ipc::IndicatorChannel::ServeAsync(
      pipe, pipe, parts_.sessions, on_stop, parts_.clipboard, grants, parts_.availability, updates,
      menu, close, parts_.access_key, cancel);
  parts_.log->Ended(pid, end);
  co_return std::chrono::steady_clock::now() - accepted_at < parts_.timings.StableRun
      ? IndicatorRun::Failed
      : IndicatorRun::Stable;
}

}  // namespace trd::daemon::supervision
