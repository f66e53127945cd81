// When the daemon checks for an update: a first check 120 to 600 s after the loop starts,
// then one every 6 hours after a success, sooner after failures (15 min doubling to 6 h),
// each with a jitter of 0.9 to 1.1, and at once (or a minute after the last check ended) when
// a user asks for one. The wait between checks runs on the monotonic clock, which stands
// still while the machine sleeps, and also looks at the wall clock at least every
// `look`, so a check that fell due during a sleep runs soon after the wake.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/host/clock.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/update_check_log.h"
#include "daemon/update/update_check_state.h"

namespace trd::daemon::update {

// Time spans of the schedule, counted in 100-nanosecond ticks.
using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;

struct UpdateCheckTimings {
  Ticks FirstAfter = std::chrono::seconds(120);
  Ticks FirstWithin = std::chrono::seconds(600);
  // Between checks after a success; also the cap of the back-off, and the longest wait for
  // idle sessions in one check.
  Ticks Interval = std::chrono::hours(6);
  Ticks RetryAfter = std::chrono::minutes(15);
};

class UpdateCheckSchedule {
 public:
  using Random = std::function<double()>;  // uniform in [0, 1)

  // A missing random source is an `ArgumentException` "random".
  UpdateCheckSchedule(UpdateCheckTimings timings, Random random);

  // FirstAfter + (FirstWithin - FirstAfter) x r.
  Ticks First();
  // After a success, Interval; after the n-th failure in a row, Backoff(n); times 0.9 + 0.2 r.
  Ticks Next(bool succeeded);
  // RetryAfter doubled n - 1 times, at most Interval.
  Ticks Backoff(int failures) const;
  int Failures() const { return failures_; }

 private:
  UpdateCheckTimings timings_;
  Random random_;
  int failures_ = 0;
};

struct UpdateCheckWait {
  // Waits until a check is due: `delay` after the start on the monotonic clock, or, with
  // `look`, also once the wall clock passed the start's time plus `delay` (looked at at
  // least every `look`). A check-now request (the phase Requested) makes it due at once, or
  // 60 s after `since` (the end of the previous check) when that is sooner than due anyway.
  // Throws the cancellation error when `cancel` fires.
  static boost::asio::awaitable<void> UntilDueAsync(std::shared_ptr<UpdateCheckState> state,
                                                    Ticks delay,
                                                    std::optional<host::IClock::Monotonic> since,
                                                    std::shared_ptr<host::IClock> time,
                                                    base::CancellationToken cancel,
                                                    std::optional<std::chrono::nanoseconds> look);
  // The time left until due.
  static std::chrono::nanoseconds UntilDue(Ticks delay, host::IClock::Monotonic started,
                                           host::IClock::UtcTime due_at,
                                           std::optional<std::chrono::nanoseconds> look,
                                           const host::IClock& time);
};

class UpdateCheckLoop {
 public:
  // How soon after the end of a check a requested one may run.
  static constexpr std::chrono::seconds kRequestSpacing{60};

  using Source = std::function<UpdateSource()>;
  using Check = std::function<boost::asio::awaitable<bool>(UpdateSource, base::CancellationToken)>;
  using BreaksCheck = std::function<bool(const std::exception_ptr&)>;

  // All but `look` are required (an `ArgumentException` names the missing one); a `look`
  // that isn't positive is an `ArgumentOutOfRangeException` "look".
  UpdateCheckLoop(std::shared_ptr<UpdateCheckState> state, UpdateCheckTimings timings,
                  Source source, Check check, BreaksCheck breaks_check,
                  std::shared_ptr<IUpdateCheckLog> log, std::shared_ptr<host::IClock> time,
                  UpdateCheckSchedule::Random random, std::optional<std::chrono::nanoseconds> look);

  // Waits and checks until `cancel` fires, and then ends normally. A failure of a check that
  // `breaks_check` doesn't take ends the loop with that failure.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken cancel);
  // One guarded check: a failure that `breaks_check` takes (also one building the source) is
  // logged (1703), the phase goes back to Waiting, and the check counts as failed.
  boost::asio::awaitable<bool> CheckAsync(base::CancellationToken cancel);

 private:
  std::shared_ptr<UpdateCheckState> state_;
  Source source_;
  Check check_;
  BreaksCheck breaks_check_;
  std::shared_ptr<IUpdateCheckLog> log_;
  std::shared_ptr<host::IClock> time_;
  UpdateCheckSchedule schedule_;
  std::optional<std::chrono::nanoseconds> look_;
};

}  // namespace trd::daemon::update
