// The host's clock: the current UTC time, monotonic timestamps for measuring durations
// (CLOCK_MONOTONIC, which stands still while the machine sleeps), and delays on those
// timestamps. Parts that decide by time take it, so tests can replace it with a `ManualClock`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/one_shot.h"

namespace trd::daemon::host {

class IClock {
 public:
  using UtcTime = std::chrono::system_clock::time_point;
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~IClock() = default;
  virtual UtcTime UtcNow() const = 0;
  virtual Monotonic MonotonicNow() const = 0;
  // Completes once `delay` has passed on this clock's monotonic time (at once for a delay of
  // zero or less); throws the cancellation error when `cancel` fires first. Runs on the
  // calling coroutine's executor.
  virtual boost::asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay,
                                                  base::CancellationToken cancel) const = 0;
};

class SystemClock final : public IClock {
 public:
  UtcTime UtcNow() const override { return std::chrono::system_clock::now(); }
  Monotonic MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  boost::asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay,
                                          base::CancellationToken cancel) const override;
  // The one instance the daemon's parts share.
  static std::shared_ptr<IClock> Instance();
};

// A clock that moves only when told: both readings advance together; `SetUtc` moves the wall
// clock alone (forward or back), as a changed system time does. Delays end when `Advance`
// reaches them; every delay asked for is recorded, so a test can wait until a part is waiting
// and read how long it waits.
class ManualClock final : public IClock {
 public:
  explicit ManualClock(UtcTime utc = UtcTime(std::chrono::hours(24 * 20454)))
      : utc_(utc), monotonic_(Monotonic(std::chrono::hours(1))) {}

  UtcTime UtcNow() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  Monotonic MonotonicNow() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  boost::asio::awaitable<void> DelayAsync(std::chrono::nanoseconds delay,
                                          base::CancellationToken cancel) const override;

  // Moves both readings on and ends every delay whose end they reach.
  void Advance(std::chrono::nanoseconds by);
  void SetUtc(UtcTime utc) {
    std::lock_guard lock(mutex_);
    utc_ = utc;
  }

  // Every delay asked for so far, in order (a delay of zero or less included).
  std::vector<std::chrono::nanoseconds> DelaysAsked() const;
  // Waits (bounded by `limit`) until at least `count` delays were asked for; false when the
  // limit passed first.
  bool AwaitDelaysAsked(std::size_t count,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // The delays that have neither ended nor been cancelled.
  std::size_t PendingDelays() const;
  // Whether a pending delay ends exactly `remaining` from now.
  bool HasPendingDelay(std::chrono::nanoseconds remaining) const;

 private:
  struct Pending {
    Monotonic end;
    base::OneShot done;
  };

  mutable std::mutex mutex_;
  mutable std::condition_variable asked_changed_;
  UtcTime utc_;
  Monotonic monotonic_;
  mutable std::vector<std::chrono::nanoseconds> asked_;
  mutable std::vector<Pending> pending_;
};

}  // namespace trd::daemon::host
