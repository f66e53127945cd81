#include "daemon/update/update_holds.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/system/system_error.hpp>

#include "daemon/host/interop/failure.h"
#include "daemon/ipc/ipc_errors.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

struct UpdateHolds::State {
  std::shared_ptr<remote::ActiveSessions> sessions;
  UpdaterRunning updater_running;
  std::shared_ptr<host::IClock> time;
  host::logging::EventLog<host::logging::UpdateHoldsEvents> log;
  std::mutex mutex;
  bool holding = false;
  std::optional<remote::ActiveSessions::UpdateHold> own;
  host::IClock::Monotonic last_request{};
  base::CancellationSource end;

  // One look under the lock: true while the hold goes on.
  bool LookOnce();
};

UpdateHolds::UpdateHolds(boost::asio::any_io_executor executor,
                         std::shared_ptr<remote::ActiveSessions> sessions,
                         UpdaterRunning updater_running, std::shared_ptr<host::IClock> time,
                         const host::logging::LoggerFactory& loggers)
    : executor_(std::move(executor)), state_(std::make_shared<State>()) {
  if (!sessions) throw ArgumentException("sessions");
  if (!updater_running) throw ArgumentException("updaterRunning");
  if (!time) throw ArgumentException("time");
  state_->sessions = std::move(sessions);
  state_->updater_running = std::move(updater_running);
  state_->time = std::move(time);
  state_->log = host::logging::EventLog<host::logging::UpdateHoldsEvents>(loggers);
}

UpdateHolds::UpdateHolds(boost::asio::any_io_executor executor,
                         std::shared_ptr<remote::ActiveSessions> sessions,
                         std::shared_ptr<const UpdateFolder> folder,
                         const host::logging::LoggerFactory& loggers)
    : UpdateHolds(std::move(executor), std::move(sessions),
                  folder ? UpdaterRunning([folder] { return folder->UpdaterRunning(); })
                         : throw ArgumentException("folder"),
                  host::SystemClock::Instance(), loggers) {}

UpdateHolds::~UpdateHolds() { Dispose(); }

void UpdateHolds::Dispose() { state_->end.Cancel(); }

pb::UpdateHoldOutcome UpdateHolds::Hold() {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->holding) {
      state_->own = state_->sessions->TryHoldForUpdate();
      if (!state_->own && !state_->sessions->UpdateHeld()) {
        state_->log.Log<"LogSessionConnected">();
        return pb::UPDATE_HOLD_OUTCOME_SESSION_CONNECTED;
      }
      state_->holding = true;
      boost::asio::co_spawn(executor_, WatchAsync(state_), boost::asio::detached);
    }
    state_->last_request = state_->time->MonotonicNow();
  }
  state_->log.Log<"LogHeld">();
  return pb::UPDATE_HOLD_OUTCOME_HELD;
}

namespace {

// Waits the poll period; false when the watch is to end.
boost::asio::awaitable<bool> PollAsync(std::shared_ptr<host::IClock> time,
                                       base::CancellationToken end) {
  try {
    co_await time->DelayAsync(UpdateHolds::kPoll, end);
  } catch (const std::exception& e) {
    if (!base::IsCancellation(e)) throw;
  }
  co_return !end.IsCancellationRequested();
}

}  // namespace

boost::asio::awaitable<void> UpdateHolds::WatchAsync(std::shared_ptr<State> state) {
  const base::CancellationToken end = state->end.Token();
  while (co_await PollAsync(state->time, end)) {
    if (!state->LookOnce()) co_return;
  }
  // The daemon stops: the hold goes quietly.
  std::lock_guard lock(state->mutex);
  state->own.reset();
  state->holding = false;
}

bool UpdateHolds::State::LookOnce() {
  std::lock_guard lock(mutex);
  bool running = false;
  try {
    running = updater_running();
  } catch (const host::interop::IoException& e) {
    log.LogWith<"LogLockUnreadable">(e);
  } catch (const host::interop::AccessDeniedException& e) {
    log.LogWith<"LogLockUnreadable">(e);
  }
  if (running && time->MonotonicNow() - last_request < kLimit) {
    // A session may have ended, or the update check's own hold been lifted.
    if (!own) own = sessions->TryHoldForUpdate();
    return true;
  }
  own.reset();
  holding = false;
  if (running) {
    log.Log<"LogLimitPassed">(std::chrono::duration_cast<std::chrono::nanoseconds>(kLimit));
  } else {
    log.Log<"LogLifted">();
  }
  return false;
}

// ---- the command line's side ----

DaemonUpdateHold::DaemonUpdateHold(std::chrono::nanoseconds limit, Request request)
    : limit_(limit), request_(std::move(request)) {
  if (!request_) throw ArgumentException("client");
}

boost::asio::awaitable<std::optional<pb::UpdateHoldOutcome>> DaemonUpdateHold::RequestAsync(
    base::CancellationToken cancel) {
  base::CancellationSource joined = base::CancellationSource::CreateLinked(
      cancel, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_));
  try {
    co_return co_await request_(kConnectLimit, joined.Token());
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && cancel.IsCancellationRequested()) throw;
    if (!DaemonUnreachable(e)) throw;
  }
  co_return std::nullopt;
}

bool DaemonUnreachable(const std::exception& failure) {
  return base::IsCancellation(failure) ||
         dynamic_cast<const host::interop::IoException*>(&failure) != nullptr ||
         dynamic_cast<const ipc::IpcProtocolException*>(&failure) != nullptr ||
         dynamic_cast<const boost::system::system_error*>(&failure) != nullptr;
}

}  // namespace trd::daemon::update
