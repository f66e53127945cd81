#include "daemon/update/update_check_loop.h"

#include <cmath>

#include "base/first_of.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

namespace {

// A span times a factor, rounded to the nearest tick (halves to even).
Ticks Times(Ticks span, double factor) {
  return Ticks(static_cast<int64_t>(std::nearbyint(static_cast<double>(span.count()) * factor)));
}

std::chrono::nanoseconds Nanoseconds(Ticks span) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(span);
}

}  // namespace

// ---- schedule ----

UpdateCheckSchedule::UpdateCheckSchedule(UpdateCheckTimings timings, Random random)
    : timings_(timings), random_(std::move(random)) {
  if (!random_) throw ArgumentException("random");
}

Ticks UpdateCheckSchedule::First() {
  return timings_.FirstAfter + Times(timings_.FirstWithin - timings_.FirstAfter, random_());
}

Ticks UpdateCheckSchedule::Next(bool succeeded) {
  Ticks base;
  if (succeeded) {
    failures_ = 0;
    base = timings_.Interval;
  } else {
    ++failures_;
    base = Backoff(failures_);
  }
  return Times(base, 0.9 + 0.2 * random_());
}

Ticks UpdateCheckSchedule::Backoff(int failures) const {
  Ticks span = timings_.RetryAfter;
  for (int i = 1; i < failures && span < timings_.Interval; ++i) span *= 2;
  return std::min(span, timings_.Interval);
}

// ---- the wait ----

std::chrono::nanoseconds UpdateCheckWait::UntilDue(Ticks delay, host::IClock::Monotonic started,
                                                   host::IClock::UtcTime due_at,
                                                   std::optional<std::chrono::nanoseconds> look,
                                                   const host::IClock& time) {
  std::chrono::nanoseconds left = Nanoseconds(delay) - (time.MonotonicNow() - started);
  if (look) left = std::min<std::chrono::nanoseconds>(left, due_at - time.UtcNow());
  return left;
}

boost::asio::awaitable<void> UpdateCheckWait::UntilDueAsync(
    std::shared_ptr<UpdateCheckState> state, Ticks delay,
    std::optional<host::IClock::Monotonic> since, std::shared_ptr<host::IClock> time,
    base::CancellationToken cancel, std::optional<std::chrono::nanoseconds> look) {
  if (!state) throw ArgumentException("state");
  if (!time) throw ArgumentException("time");
  if (look && *look <= std::chrono::nanoseconds::zero()) {
    throw host::interop::ArgumentOutOfRangeException("look");
  }
  const host::IClock::Monotonic started = time->MonotonicNow();
  const host::IClock::UtcTime due_at =
      time->UtcNow() + std::chrono::duration_cast<host::IClock::UtcTime::duration>(delay);
  while (true) {
    const std::chrono::nanoseconds left = UntilDue(delay, started, due_at, look, *time);
    if (left < Nanoseconds(Ticks(1))) co_return;
    const std::chrono::nanoseconds sleep = look ? std::min(left, *look) : left;
    const size_t first =
        co_await base::FirstOf(time->DelayAsync(sleep, cancel), state->WaitForRequestAsync(cancel));
    cancel.ThrowIfCancellationRequested();
    if (first == 0) continue;  // slept: look at both clocks again

    // A check now, but not sooner than a minute after the last one, nor later than due.
    std::chrono::nanoseconds wait = UntilDue(delay, started, due_at, look, *time);
    if (since) {
      wait = std::min<std::chrono::nanoseconds>(
          wait, UpdateCheckLoop::kRequestSpacing - (time->MonotonicNow() - *since));
    } else {
      wait = std::chrono::nanoseconds::zero();
    }
    if (wait > std::chrono::nanoseconds::zero()) co_await time->DelayAsync(wait, cancel);
    co_return;
  }
}

// ---- the loop ----

UpdateCheckLoop::UpdateCheckLoop(std::shared_ptr<UpdateCheckState> state,
                                 UpdateCheckTimings timings, Source source, Check check,
                                 BreaksCheck breaks_check, std::shared_ptr<IUpdateCheckLog> log,
                                 std::shared_ptr<host::IClock> time,
                                 UpdateCheckSchedule::Random random,
                                 std::optional<std::chrono::nanoseconds> look)
    : state_(std::move(state)),
      source_(std::move(source)),
      check_(std::move(check)),
      breaks_check_(std::move(breaks_check)),
      log_(std::move(log)),
      time_(std::move(time)),
      schedule_(timings, std::move(random)),
      look_(look) {
  if (!state_) throw ArgumentException("state");
  if (!source_) throw ArgumentException("source");
  if (!check_) throw ArgumentException("check");
  if (!breaks_check_) throw ArgumentException("breaksCheck");
  if (!log_) throw ArgumentException("log");
  if (!time_) throw ArgumentException("time");
  if (look_ && *look_ <= std::chrono::nanoseconds::zero()) {
    throw host::interop::ArgumentOutOfRangeException("look");
  }
}

boost::asio::awaitable<void> UpdateCheckLoop::RunAsync(base::CancellationToken cancel) {
  state_->Enter(UpdateCheckPhase::Waiting);
  Ticks delay = schedule_.First();
  std::optional<host::IClock::Monotonic> since;
  try {
    while (true) {
      co_await UpdateCheckWait::UntilDueAsync(state_, delay, since, time_, cancel, look_);
      const bool succeeded = co_await CheckAsync(cancel);
      since = time_->MonotonicNow();
      delay = schedule_.Next(succeeded);
    }
  } catch (const std::exception& e) {
    // The daemon stops: the wait or the check was cancelled.
    if (!(cancel.IsCancellationRequested() && base::IsCancellation(e))) throw;
  }
}

boost::asio::awaitable<bool> UpdateCheckLoop::CheckAsync(base::CancellationToken cancel) {
  std::exception_ptr broke;
  try {
    UpdateSource source = source_();
    co_return co_await check_(std::move(source), cancel);
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (base::IsCancellation(failure) || !breaks_check_(failure)) throw;
    broke = failure;
  }
  log_->Broke(broke);
  state_->Enter(UpdateCheckPhase::Waiting);
  co_return false;
}

}  // namespace trd::daemon::update
