#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace trd::platform::screen {

// The clock a capture stream paces its grabs by: the system's monotonic clock, or, in tests, one
// that stands still until the test moves it, so that what waits for a tick and what doesn't is
// told apart by the ticks themselves rather than by how long something took.
class PacingClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~PacingClock() = default;
  virtual TimePoint Now() = 0;
  // With `lock` held (it guards what `done` reads): waits on `wake` until `done()` holds or the
  // clock reaches `due`.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                         TimePoint due, const std::function<bool()>& done) = 0;

  // The system's monotonic clock.
  static std::shared_ptr<PacingClock> System();
};

}  // namespace trd::platform::screen
