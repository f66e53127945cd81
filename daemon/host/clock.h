// The host's clock: the current UTC time, and monotonic timestamps for measuring durations
// (CLOCK_MONOTONIC, which stands still while the machine sleeps). Parts that decide by time
// take it, so tests can replace it with a `ManualClock`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace trd::daemon::host {

class IClock {
 public:
  using UtcTime = std::chrono::system_clock::time_point;
  using Monotonic = std::chrono::steady_clock::time_point;

  virtual ~IClock() = default;
  virtual UtcTime UtcNow() const = 0;
  virtual Monotonic MonotonicNow() const = 0;
};

class SystemClock final : public IClock {
 public:
  UtcTime UtcNow() const override { return std::chrono::system_clock::now(); }
  Monotonic MonotonicNow() const override { return std::chrono::steady_clock::now(); }
  // The one instance the daemon's parts share.
  static std::shared_ptr<IClock> Instance();
};

// A clock that moves only when told: both readings advance together; `SetUtc` moves the wall
// clock alone (forward or back), as a changed system time does.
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
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    utc_ += std::chrono::duration_cast<UtcTime::duration>(by);
    monotonic_ += std::chrono::duration_cast<Monotonic::duration>(by);
  }
  void SetUtc(UtcTime utc) {
    std::lock_guard lock(mutex_);
    utc_ = utc;
  }

 private:
  mutable std::mutex mutex_;
  UtcTime utc_;
  Monotonic monotonic_;
};

}  // namespace trd::daemon::host
