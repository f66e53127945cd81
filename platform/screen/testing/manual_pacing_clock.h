#pragma once

#include <atomic>
#include <chrono>

#include "platform/screen/pacing_clock.h"

namespace trd::platform::screen::testing {

// A pacing clock that moves only when the test advances it. A waiter looks again every
// millisecond, so an advance needs no notice to reach it.
class ManualPacingClock : public PacingClock {
 public:
  TimePoint Now() override { return TimePoint(std::chrono::nanoseconds(now_.load())); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, TimePoint due,
                 const std::function<bool()>& done) override {
    while (!done() && Now() < due) wake.wait_for(lock, std::chrono::milliseconds(1));
  }
  void Advance(std::chrono::nanoseconds by) { now_ += by.count(); }

 private:
  // Far from zero, so that nothing the stream computes before its start goes below it.
  std::atomic<int64_t> now_{int64_t{1'000'000} * 1'000'000'000};
};

}  // namespace trd::platform::screen::testing
