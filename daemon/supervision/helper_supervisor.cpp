#include "daemon/supervision/helper_supervisor.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/periodic_timer.h"
#include "base/task_scope.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/frame_stream.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::ArgumentException;

std::string_view LogName(HelperRun run) {
  switch (run) {
    case HelperRun::Stable:
      return "Stable";
    case HelperRun::SessionChanged:
      return "SessionChanged";
    case HelperRun::GrantsRecheck:
      return "GrantsRecheck";
    case HelperRun::Failed:
      return "Failed";
  }
  return "Failed";
}

namespace {

// Waits until `token` fires; never throws.
asio::awaitable<void> Until(base::CancellationToken token) {
  auto [ec] = co_await base::WaitAsync(std::move(token), asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

HelperSupervisor::ScopePtr HelperSupervisor::Scope(const base::CancellationToken& parent) const {
  // A watch or the write loop that fails other than by its scope's cancellation is a fault of
  // the serving: it is logged, and the run goes on as the read loop decides.
  return std::make_shared<base::TaskScope>(
      executor_, parent, [log = log_](std::exception_ptr e) { log->HandlerFault(std::move(e)); });
}

HelperSupervisor::HelperSupervisor(
    asio::any_io_executor executor, std::shared_ptr<IHelperLauncher> launcher,
    std::shared_ptr<ConsoleSessionMonitor> console, OwnerReader read_owner,
    std::shared_ptr<HelperStatus> status, std::shared_ptr<const HelperSupervisorLog> log,
    std::shared_ptr<HelperLink> link, std::shared_ptr<IHelperSink> sink,
    HelperSupervisorTimings timings, std::shared_ptr<IHelperAttacher> attacher,
    ViewersPresent viewers)
    : executor_(std::move(executor)),
      launcher_(std::move(launcher)),
      console_(std::move(console)),
      read_owner_(std::move(read_owner)),
      status_(std::move(status)),
      log_(std::move(log)),
      link_(std::move(link)),
      sink_(std::move(sink)),
      timings_(timings),
      attacher_(std::move(attacher)),
      viewers_(viewers ? std::move(viewers) : ViewersPresent([] { return false; })),
      recheck_(timings) {
  if (!launcher_) throw ArgumentException("launcher");
  if (!console_) throw ArgumentException("console");
  if (!read_owner_) throw ArgumentException("readOwner");
  if (!status_) throw ArgumentException("status");
  if (!log_) throw ArgumentException("log");
  if (!link_) throw ArgumentException("link");
  if (!sink_) throw ArgumentException("sink");
}

ConsoleOwnerKind HelperSupervisor::KindOf(std::optional<int32_t> session) const {
  if (!session) return ConsoleOwnerKind::Unknown;
  return read_owner_(*session).Kind();
}

asio::awaitable<void> HelperSupervisor::RunAsync(base::CancellationToken cancel) {
  auto self = shared_from_this();
  int32_t failures = 0;
  for (;;) {
    int32_t s = co_await ConsoleSessionAsync(cancel);
    TellMoveNoWatchSaw(s);
    cancel.ThrowIfCancellationRequested();
    HelperRun run;
    if (attacher_ && s == 0) {
      run = co_await RunAttachedAsync(s, cancel);
    } else {
      run = co_await RunHelperAsync(s, cancel);
    }
    if (run != HelperRun::GrantsRecheck) {
      recheck_.SetReplacements(0);
      grant_restarts_.exchange(0);
    }
    if (run == HelperRun::Stable || run == HelperRun::GrantsRecheck) {
      failures = 0;
    } else if (run == HelperRun::Failed && console_->Active() == s) {
      ++failures;
      std::chrono::nanoseconds delay =
          Backoff(failures, timings_.FirstBackoff, timings_.MaxBackoff);
      log_->LogBackingOff(delay, failures);
      co_await BackOffAsync(delay, s, cancel);
    }
  }
}

asio::awaitable<int32_t> HelperSupervisor::ConsoleSessionAsync(base::CancellationToken cancel) {
  bool first = true;
  for (;;) {
    if (std::optional<int32_t> active = console_->Active()) co_return *active;
    if (first) log_->LogWaitingForConsoleSession();
    first = false;
    co_await console_->WaitForChangeAsync(timings_.SessionRecheck, cancel);
  }
}

asio::awaitable<void> HelperSupervisor::BackOffAsync(std::chrono::nanoseconds delay, int32_t s,
                                                     base::CancellationToken cancel) {
  int64_t deadline = link_->Now() + WholeMilliseconds(delay);
  for (;;) {
    int64_t remaining = deadline - link_->Now();
    if (remaining < 1) co_return;
    co_await console_->WaitForChangeAsync(std::chrono::milliseconds(remaining), cancel);
    if (console_->Active() != s) co_return;
  }
}

void HelperSupervisor::TellMoveNoWatchSaw(int32_t s) {
  std::lock_guard lock(move_mutex_);
  if (last_session_ && *last_session_ != s && !(move_told_ && told_target_ == s)) {
    sink_->OnConsoleMoving(KindOf(s));
  }
  last_session_ = s;
  move_told_ = false;
  told_target_.reset();
}

bool HelperSupervisor::AcceptedBeforeAMove(int32_t s) {
  std::lock_guard lock(move_mutex_);
  if (move_told_ && last_session_ == s) return false;
  sink_->OnHelperChanged();
  return true;
}

asio::awaitable<HelperRun> HelperSupervisor::RunHelperAsync(int32_t s,
                                                            base::CancellationToken cancel) {
  co_await launcher_->WaitUntilAdmissibleAsync(cancel);
  auto t0 = std::chrono::steady_clock::now();
  std::shared_ptr<IHelperProcess> process;
  try {
    process = launcher_->Launch(s);
  } catch (const HelperLaunchException& e) {
    log_->LaunchFailed(s, e);
    co_return HelperRun::Failed;
  }
  int32_t pid = process->ProcessId();
  log_->LogStarted(pid, s);
  ScopePtr move = Scope(cancel);
  move->Start(WatchConsoleAsync([pid]() -> std::optional<int32_t> { return pid; }, s, move));
  HelperRun run = HelperRun::Failed;
  std::exception_ptr error;
  try {
    bool connected = co_await ConnectedAsync(process, move->Token());
    if (!connected) {
      log_->LogNotConnected(pid);
    } else {
      std::shared_ptr<IHelperConnection> connection = process;
      run = co_await ServeConnectedAsync(connection, s, true, t0, move->Token());
    }
  } catch (...) {
    error = std::current_exception();
    if (base::IsCancellation(error) && move->IsCancellationRequested() &&
        !cancel.IsCancellationRequested()) {
      run = HelperRun::SessionChanged;
      error = nullptr;
    }
  }
  co_await move->StopAsync();
  co_await StopAsync(process);
  co_await process->DisposeAsync();
  if (error) std::rethrow_exception(error);
  co_return run;
}

asio::awaitable<HelperRun> HelperSupervisor::RunAttachedAsync(int32_t s,
                                                              base::CancellationToken cancel) {
  log_->LogWaitingForAttach();
  auto attached_pid = std::make_shared<std::atomic<int32_t>>(0);
  ScopePtr move = Scope(cancel);
  move->Start(WatchConsoleAsync(
      [attached_pid]() -> std::optional<int32_t> {
        int32_t p = attached_pid->load();
        if (p == 0) return std::nullopt;
        return p;
      },
      s, move));
  HelperRun run = HelperRun::Failed;
  std::exception_ptr error;
  std::shared_ptr<IAttachedHelper> helper;
  try {
    helper = co_await attacher_->WaitForConnectionAsync(s, move->Token());
    attached_pid->store(helper->ProcessId());
    std::shared_ptr<IHelperConnection> connection = helper;
    run = co_await ServeConnectedAsync(connection, s, false, {}, move->Token());
  } catch (...) {
    error = std::current_exception();
  }
  // The login window's agent is the service manager's: it is let go, never stopped.
  if (helper) co_await helper->DisposeAsync();
  if (error && base::IsCancellation(error) && move->IsCancellationRequested() &&
      !cancel.IsCancellationRequested()) {
    run = HelperRun::SessionChanged;
    error = nullptr;
  }
  co_await move->StopAsync();
  if (error) std::rethrow_exception(error);
  co_return run;
}

asio::awaitable<bool> HelperSupervisor::ConnectedAsync(std::shared_ptr<IHelperProcess> process,
                                                       base::CancellationToken cancel) {
  auto scope = base::CancellationSource::CreateLinked(cancel, timings_.StartTimeout);
  auto any = base::CancellationSource::CreateLinked(
      {scope.Token(), process->Connected(), process->Exited()});
  co_await Until(any.Token());
  if (process->Connected().IsCancellationRequested()) co_return true;
  cancel.ThrowIfCancellationRequested();
  co_return false;
}

asio::awaitable<void> HelperSupervisor::WatchConsoleAsync(PidReader pid, int32_t s, ScopePtr move) {
  for (;;) {
    co_await console_->WaitForChangeAsync(timings_.SessionRecheck, move->Token());
    std::optional<int32_t> a = console_->Active();
    if (a == s) continue;
    if (std::optional<int32_t> p = pid()) log_->ConsoleSessionChanged(*p, s, a);
    {
      std::lock_guard lock(move_mutex_);
      sink_->OnConsoleMoving(KindOf(a));
      move_told_ = true;
      told_target_ = a;
    }
    move->Cancel();
    co_return;
  }
}

asio::awaitable<std::optional<int32_t>> HelperSupervisor::ExitCodeAsync(
    std::shared_ptr<IHelperProcess> process) {
  base::CancellationSource grace(timings_.ExitGrace);
  auto any = base::CancellationSource::CreateLinked({grace.Token(), process->Exited()});
  co_await Until(any.Token());
  if (!process->Exited().IsCancellationRequested()) co_return std::nullopt;
  co_return process->ExitCode();
}

asio::awaitable<void> HelperSupervisor::StopAsync(std::shared_ptr<IHelperProcess> process) {
  co_await process->ClosePipeAsync();
  std::optional<int32_t> code = co_await ExitCodeAsync(process);
  if (!code) {
    process->Terminate();
    code = co_await ExitCodeAsync(process);
  }
  if (code) {
    log_->Exited(process->ProcessId(), *code, process->PeakFootprint());
  } else {
    log_->LogExitUnconfirmed(process->ProcessId());
  }
}

asio::awaitable<HelperRun> HelperSupervisor::ServeConnectedAsync(
    std::shared_ptr<IHelperConnection> connection, int32_t s, bool launched,
    std::chrono::steady_clock::time_point t0, base::CancellationToken cancel) {
  int32_t pid = connection->ProcessId();
  UnixSocket& pipe = connection->Pipe();
  // Named, not a temporary: g++ 12 destroys a converted temporary argument of a coroutine
  // twice.
  std::function<ipc::CallerCheck()> check_caller = [connection] {
    return connection->CheckCaller();
  };
  ipc::HelperAccept accept = co_await ipc::HelperChannel::AcceptAsync(
      pipe, pipe, check_caller, timings_.HandshakeTimeout, cancel);
  if (accept.Outcome != ipc::HelperAcceptOutcome::Accepted) {
    log_->NotAccepted(pid, accept);
    co_return HelperRun::Failed;
  }
  status_->Connected(s);
  if (launched) {
    log_->LogAccepted(pid, std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count());
  } else {
    log_->LogAttached(pid);
  }
  int64_t connected_at = link_->Now();
  auto tracker = std::make_shared<ConsoleViewTracker>(
      s, read_owner_, std::chrono::milliseconds(WholeMilliseconds(timings_.OwnerRecheck)),
      link_->GetClock());
  HelperQueueReader reader = link_->Attach(s);
  if (!AcceptedBeforeAMove(s)) {
    status_->Set(HelperStatusSnapshot::Disconnected());
    link_->Detach(reader);
    co_return HelperRun::SessionChanged;
  }
  ScopePtr write = Scope(cancel);
  write->Start(WriteAsync(connection, reader, write->Token()));
  auto grants = std::make_shared<GrantsWatch>();
  auto frames = std::make_shared<FrameWatch>();
  ScopePtr watch = Scope(cancel);
  if (launched) watch->Start(WatchGrantsAsync(pid, grants, watch));
  watch->Start(WatchFramesAsync(frames, reader, watch));

  ipc::HelperEnd end;
  std::optional<HelperRun> result;
  std::exception_ptr error;
  try {
    end = co_await ReadAsync(connection, tracker, grants, frames, watch->Token());
  } catch (...) {
    error = std::current_exception();
    if (base::IsCancellation(error) && !cancel.IsCancellationRequested()) {
      if (grants->Replacing()) {
        result = HelperRun::GrantsRecheck;
        error = nullptr;
      } else if (frames->Stopped()) {
        end = ipc::HelperEnd{ipc::HelperEndReason::FramesStopped, nullptr};
        error = nullptr;
      }
    }
  }
  status_->Set(HelperStatusSnapshot::Disconnected());
  link_->Detach(reader);
  co_await write->StopAsync();
  co_await watch->StopAsync();
  sink_->OnHelperChanged();
  if (error) std::rethrow_exception(error);
  if (result) co_return *result;
  log_->Ended(pid, end);
  co_return link_->Now() - connected_at < WholeMilliseconds(timings_.StableRun) ? HelperRun::Failed
                                                                                : HelperRun::Stable;
}

asio::awaitable<ipc::HelperEnd> HelperSupervisor::ReadAsync(
    std::shared_ptr<IHelperConnection> connection, std::shared_ptr<ConsoleViewTracker> tracker,
    std::shared_ptr<GrantsWatch> grants, std::shared_ptr<FrameWatch> frames,
    base::CancellationToken token) {
  int32_t pid = connection->ProcessId();
  auto last_health = std::make_shared<std::optional<std::vector<pb::HelperFault>>>();
  auto self = shared_from_this();
  ipc::HelperChannel::OnMessage step = [self, pid, tracker, grants, frames, last_health](
                                           const pb::HelperToService& m,
                                           base::CancellationToken) -> asio::awaitable<void> {
    int64_t now = self->link_->Now();
    if (m.has_video_frame()) frames->Frame(now);
    ConsoleView before = tracker->View();
    ConsoleView after;
    if (m.has_desktop_changed()) {
      after = tracker->DesktopChanged(m.desktop_changed().desktop());
      self->log_->ViewChanged(pid, after);
    } else {
      after = tracker->Refresh();
      if (after != before) self->log_->ViewChanged(pid, after);
    }
    if (m.has_health()) {
      std::vector<pb::HelperFault> faults;
      for (int f : m.health().faults()) faults.push_back(static_cast<pb::HelperFault>(f));
      if (*last_health && **last_health == faults) co_return;
      *last_health = faults;
      grants->SetFrom(faults);
      frames->Health(faults, now);
      self->status_->Health(faults);
      self->log_->HealthChanged(pid, faults);
      co_return;
    }
    co_await self->sink_->OnHelperMessageAsync(m, after);
  };
  co_return co_await ipc::HelperChannel::ReadAsync(connection->Pipe(), std::move(step),
                                                   timings_.LivenessTimeout, token);
}

asio::awaitable<void> HelperSupervisor::WriteAsync(std::shared_ptr<IHelperConnection> connection,
                                                   HelperQueueReader reader,
                                                   base::CancellationToken token) {
  try {
    for (;;) {
      std::optional<pb::ServiceToHelper> message = co_await reader->ReadAsync(token);
      if (!message) co_return;
      co_await ipc::FrameStream::WriteAsync(
          connection->Pipe(), *message,
          static_cast<int32_t>(trd::ipc::IpcLimits::serviceToHelperMaxBytes), token);
    }
  } catch (const boost::system::system_error&) {
    // A cancellation, a broken connection or a stream already closed: the read loop ends the
    // serving. Anything else is a fault, for the write scope to report.
  }
}

asio::awaitable<void> HelperSupervisor::WatchFramesAsync(std::shared_ptr<FrameWatch> frames,
                                                         HelperQueueReader reader, ScopePtr watch) {
  base::PeriodicTimer timer(executor_, timings_.FramesPoll);
  for (;;) {
    co_await timer.WaitForNextTickAsync(watch->Token());
    auto [on, since] = link_->VideoOnSince(reader);
    if (frames->Check(on, since, link_->Now(), WholeMilliseconds(timings_.FrameTimeout))) {
      watch->Cancel();
      co_return;
    }
  }
}

asio::awaitable<void> HelperSupervisor::WatchGrantsAsync(int32_t pid,
                                                         std::shared_ptr<GrantsWatch> grants,
                                                         ScopePtr watch) {
  recheck_.StartWatch();
  int64_t quiet_since = link_->Now();
  base::PeriodicTimer timer(executor_, timings_.GrantsPoll);
  for (;;) {
    co_await timer.WaitForNextTickAsync(watch->Token());
    int64_t now = link_->Now();
    if (grants->NeedsRestart()) {
      quiet_since = now;
    } else if (now - quiet_since >= WholeMilliseconds(timings_.GrantsRestartQuiet)) {
      grant_restarts_.exchange(0);
    }
    HelperGrantsCounters counters = link_->Grants();
    bool asked_grant_on =
        (counters.LastAsked == pb::HELPER_GRANT_ACCESSIBILITY &&
         grants->Accessibility() == GrantState::Present) ||
        (counters.LastAsked == pb::HELPER_GRANT_REMOTE_DESKTOP &&
         grants->RemoteDesktop() == GrantState::Present) ||
        (counters.LastAsked == pb::HELPER_GRANT_SCREEN_RECORDING && grants->NeedsRestart());
    if (grants->NeedsRestart() && grant_restarts_.load() < 3 &&
        (asked_grant_on || !recheck_.PromptMayBeUp(now, counters.Asked)) &&
        (grants->ScreenRecording() == GrantState::Missing || !viewers_())) {
      grants->SetReplacing();
      grant_restarts_.fetch_add(1);
      log_->LogReplacingForGrantsTurnedOn(pid);
      watch->Cancel();
      co_return;
    }
    auto [replace, after] = recheck_.Poll(now, grants->ScreenRecording(), counters.Requested,
                                          counters.Asked, asked_grant_on);
    if (replace) {
      grants->SetReplacing();
      log_->LogReplacingForScreenRecording(pid, std::chrono::milliseconds(after));
      watch->Cancel();
      co_return;
    }
  }
}

}  // namespace trd::daemon::supervision
