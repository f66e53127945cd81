// The application's main thread as other threads and timed work reach it: work
// posted to run there later, one-shot timers at a wall-clock time, and the
// wall clock itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace trd::platform::ui {

class MainThread {
 public:
  using WallTime = std::chrono::system_clock::time_point;

  class Timer {
   public:
    virtual ~Timer() = default;
    // The timer does not fire after this; a timer that fired already is left be.
    virtual void invalidate() = 0;
  };

  virtual ~MainThread() = default;
  // Runs `work` on the main thread after what is queued there; never runs it
  // inside this call. Any thread.
  virtual void post(std::function<void()> work) = 0;
  // Fires `work` once on the main thread at `at`. Main thread only.
  virtual std::unique_ptr<Timer> timerAt(WallTime at, std::function<void()> work) = 0;
  virtual WallTime now() const = 0;
};

}  // namespace trd::platform::ui
