#include "daemon/host/hosted_services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"
#include "base/first_of.h"
#include "base/periodic_timer.h"
#include "daemon/host/interop/failure.h"
#include "daemon/update/blocking_call.h"

namespace trd::daemon::host {

CrashReportCount::CrashReportCount(asio::any_io_executor executor,
                                   const logging::LoggerFactory& loggers, Lister lister,
                                   Clock clock, std::chrono::steady_clock::duration period)
    : BackgroundService(std::move(executor)),
      log_(loggers.CreateLogger(logging::CrashReportCountEvents::kCategory)),
      lister_(std::move(lister)),
      clock_(std::move(clock)),
      period_(period) {
  if (!lister_) {
    lister_ = [] {
      return support::SupportSystem::CrashReportFiles(
          support::SupportSystem::CrashFolders(std::nullopt, "/Users"),
          support::MacCrashReports::kListingLimit);
    };
  }
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

std::optional<support::CrashSummary> CrashReportCount::Latest() const {
  const std::shared_ptr<const support::CrashSummary> latest = latest_.load();
  if (!latest) return std::nullopt;
  return *latest;
}

void CrashReportCount::CountOnce() {
  try {
    const support::CrashReportListing listing = lister_();
    support::CrashSummary summary = support::MacCrashReports::Summarize(listing.Files, clock_());
    summary.Incomplete = listing.Truncated;
    latest_.store(std::make_shared<const support::CrashSummary>(std::move(summary)));
  } catch (const std::exception& e) {
    log_.LogWith<"LogCountFailed">(e);
  }
}

asio::awaitable<void> CrashReportCount::ExecuteAsync(base::CancellationToken stopping) {
  base::PeriodicTimer timer(Executor(), period_);
  for (;;) {
    CountOnce();
    co_await timer.WaitForNextTickAsync(stopping);
  }
}

AuditService::AuditService(asio::any_io_executor executor,
                           std::shared_ptr<support::AuditTrail> trail, AgentVersion version,
                           std::vector<std::shared_ptr<IAuditStartHook>> hooks)
    : BackgroundService(std::move(executor)),
      trail_(std::move(trail)),
      version_(version),
      hooks_(std::move(hooks)) {
  if (!trail_) throw interop::ArgumentException("trail");
}

asio::awaitable<void> AuditService::StartAsync(base::CancellationToken cancel) {
  trail_->Record(support::AgentStarted{version_});
  for (const auto& hook : hooks_) hook->OnAuditStarted(*trail_);
  co_await BackgroundService::StartAsync(std::move(cancel));
}

asio::awaitable<void> AuditService::ExecuteAsync(base::CancellationToken stopping) {
  co_await trail_->RunAsync(stopping);
}

StopBlockRelease::StopBlockRelease(std::shared_ptr<remote::ActiveSessions> sessions)
    : sessions_(std::move(sessions)) {
  if (!sessions_) throw interop::ArgumentException("sessions");
}

asio::awaitable<void> StopBlockRelease::StopAsync(base::CancellationToken) {
  sessions_->ReleaseSavedBlock();
  co_return;
}

CloseBlockWatchService::CloseBlockWatchService(asio::any_io_executor executor,
                                               std::shared_ptr<remote::ActiveSessions> sessions,
                                               std::chrono::steady_clock::duration period)
    : BackgroundService(std::move(executor)), sessions_(std::move(sessions)), period_(period) {}

asio::awaitable<void> CloseBlockWatchService::ExecuteAsync(base::CancellationToken stopping) {
  remote::CloseBlockWatch watch(sessions_, period_);
  co_await watch.RunAsync(stopping);
}

KeepAwakeService::KeepAwakeService(asio::any_io_executor executor,
                                   std::shared_ptr<remote::IKeepAwakeLog> log,
                                   std::shared_ptr<remote::ActiveSessions> sessions,
                                   MakeAssertion make_assertion)
    : BackgroundService(std::move(executor)),
      log_(std::move(log)),
      sessions_(std::move(sessions)),
      make_assertion_(std::move(make_assertion)) {
  if (!log_) throw interop::ArgumentException("log");
  if (!sessions_) throw interop::ArgumentException("sessions");
  if (!make_assertion_) throw interop::ArgumentException("makeAssertion");
}

asio::awaitable<void> KeepAwakeService::ExecuteAsync(base::CancellationToken stopping) {
  std::shared_ptr<remote::IdleSleepAssertion> assertion =
      make_assertion_([log = log_](const std::string& reason) { log->WakeFailed(reason); });
  // However the loop ends, nothing stays held.
  struct DisposeAtEnd {
    std::shared_ptr<remote::IdleSleepAssertion> assertion;
    ~DisposeAtEnd() { assertion->Dispose(); }
  } dispose{assertion};
  remote::SessionKeepAwake keep_awake(sessions_, assertion, log_);
  co_await keep_awake.RunAsync(stopping);
}

SystemPowerService::SystemPowerService(asio::any_io_executor executor,
                                       std::shared_ptr<remote::SystemResume> resume,
                                       const logging::LoggerFactory& loggers,
                                       std::string socket_path)
    : BackgroundService(std::move(executor)),
      resume_(std::move(resume)),
      log_(loggers),
      socket_path_(std::move(socket_path)) {
  if (!resume_) throw interop::ArgumentException("resume");
}

asio::awaitable<void> SystemPowerService::ExecuteAsync(base::CancellationToken stopping) {
  std::unique_ptr<remote::SystemPowerWatcher> watcher;
  try {
    watcher = remote::SystemPowerWatcher::Start([this] { LogSleeping(); },
                                                [this, resume = resume_] {
                                                  LogWoke();
                                                  resume->Notify();
                                                },
                                                [this](std::exception_ptr failure) {
                                                  try {
                                                    std::rethrow_exception(failure);
                                                  } catch (const std::exception& e) {
                                                    LogFault(e.what());
                                                  }
                                                },
                                                socket_path_);
  } catch (const interop::InvalidOperationException& e) {
    // Sleep and wake go unfollowed for this run; the daemon goes on.
    LogNotWatched(e.what());
    co_return;
  }
  auto [ec] = co_await base::WaitAsync(stopping, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  watcher->Dispose();
  stopping.ThrowIfCancellationRequested();
}

ConsoleInputService::ConsoleInputService(asio::any_io_executor executor,
                                         std::shared_ptr<sessions::ConsoleInputGate> gate,
                                         const logging::LoggerFactory& loggers,
                                         std::string record_path,
                                         std::chrono::steady_clock::duration period)
    : BackgroundService(std::move(executor)),
      gate_(std::move(gate)),
      log_(loggers),
      record_path_(std::move(record_path)),
      period_(period) {
  if (gate_ == nullptr) throw interop::ArgumentException("gate");
}

void ConsoleInputService::OnReadFailed(const logging::LogFailure& failure) {
  gate_->ConsoleUnreadable();
  log_.LogWith<"LogConsoleReadFault">(failure);
}

asio::awaitable<void> ConsoleInputService::ExecuteAsync(base::CancellationToken stopping) {
  // A watcher that can't be started fails the service. Released after the timer, on the way
  // out; its release waits for a reading it is running.
  const std::unique_ptr<remote::ConsoleUserWatcher> watcher = remote::ConsoleUserWatcher::Start(
      record_path_, [this] { Read(); },
      [this](std::exception_ptr failure) { OnReadFailed(failure); });
  base::PeriodicTimer timer(co_await asio::this_coro::executor, period_);
  while (true) {
    try {
      Read();
    } catch (const interop::InvalidOperationException& failure) {
      OnReadFailed(failure);
    }
    co_await timer.WaitForNextTickAsync(stopping);
  }
}

EndpointWatchService::EndpointWatchService(asio::any_io_executor executor,
                                           std::shared_ptr<remote::ActiveSessions> sessions,
                                           std::shared_ptr<update::IEndpointSeenStore> seen,
                                           update::EndpointInstall::Where where,
                                           std::shared_ptr<ISelfUninstall> uninstall,
                                           std::shared_ptr<IClock> time,
                                           const logging::LoggerFactory& loggers)
    : BackgroundService(std::move(executor)),
      sessions_(std::move(sessions)),
      seen_(std::move(seen)),
      where_(std::move(where)),
      uninstall_(std::move(uninstall)),
      time_(std::move(time)),
      log_(loggers) {
  if (!sessions_) throw interop::ArgumentException("sessions");
  if (!seen_) throw interop::ArgumentException("seen");
  if (!where_.run) throw interop::ArgumentException("run");
  if (!uninstall_) throw interop::ArgumentException("uninstall");
  if (!time_) throw interop::ArgumentException("time");
}

EndpointWatchService::~EndpointWatchService() { hold_.reset(); }

asio::awaitable<bool> EndpointWatchService::LookAsync() {
  if (!removal_) {
    bool seen = false;
    try {
      seen = seen_->Read();
    } catch (const interop::IoException& e) {
      LogSeenUnreadable(e);
    }
    removal_.emplace(seen);
  }
  // The property-list tool blocks its thread while it runs.
  auto look = [where = where_] { return update::EndpointInstall::Look(where); };
  const update::EndpointPresence presence = co_await update::RunBlockingAsync(std::move(look));
  const update::EndpointRemovalStep step = removal_->Look(presence, [this] {
    if (!hold_) hold_ = sessions_->TryHoldForUpdate();
    return hold_.has_value();
  });
  if (step == update::EndpointRemovalStep::FirstSeen) {
    try {
      seen_->Write(time_->UtcNow());
      LogSeen();
    } catch (const interop::IoException& e) {
      LogSeenNotKept(e);  // seen for this run all the same
    }
  }
  co_return step == update::EndpointRemovalStep::Remove;
}

asio::awaitable<std::optional<ISelfUninstall::Running>>
EndpointWatchService::StartUninstallAsync() {
  // The run is kept in named values: g++ 12 destroys a converted temporary of a co_return
  // twice.
  std::optional<ISelfUninstall::Running> running;
  std::exception_ptr failure;
  try {
    ISelfUninstall::Running started = co_await uninstall_->StartAsync();
    running.emplace(std::move(started));
  } catch (const interop::IoException&) {
    failure = std::current_exception();
  }
  if (!failure) co_return running;
  hold_.reset();
  log_.LogWith<"LogUninstallNotStarted">(failure);
  co_return std::nullopt;
}

asio::awaitable<void> EndpointWatchService::ExecuteAsync(base::CancellationToken stopping) {
  IClock::Monotonic next = time_->MonotonicNow();
  while (true) {
    if (co_await LookAsync()) {
      std::optional<ISelfUninstall::Running> running = co_await StartUninstallAsync();
      if (!running) co_return;  // the next start of the daemon looks again
      LogUninstallStarted(running->Output);
      // The uninstall's end, or the daemon's stop (its usual end: the uninstall stops it).
      // Stopping keeps the hold until the part goes.
      co_await base::FirstOf(running->Ended.WaitAsync(stopping), base::WaitAsync(stopping));
      if (stopping.IsCancellationRequested()) co_return;
      hold_.reset();
      LogUninstallEnded();
      removal_.emplace(true);
      next = time_->MonotonicNow();
    }
    // A periodic tick: 10 minutes after the last, never two at once.
    next += kPeriod;
    const auto wait = next - time_->MonotonicNow();
    if (wait <= std::chrono::nanoseconds::zero()) next = time_->MonotonicNow();
    co_await time_->DelayAsync(std::max(std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                                        std::chrono::nanoseconds::zero()),
                               stopping);
  }
}

}  // namespace trd::daemon::host
