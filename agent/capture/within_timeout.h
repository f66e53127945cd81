#pragma once

// Runs an asynchronous operation under a deadline on a DeadlineScheduler: the
// caller gets the operation's outcome or, when the deadline passes first, the
// timeout error. The operation is never cancelled; a late outcome is dropped
// and `onLateReturn` runs instead.

#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include "agent/shared/deadline_scheduler.h"

namespace trd::agent::capture {

// A result or the error of an operation.
template <class T>
using Outcome = std::variant<T, std::error_code>;

template <class T>
class Race {
 public:
  using Continuation = std::function<void(Outcome<T>)>;
  explicit Race(Continuation continuation) : continuation_(std::move(continuation)) {}

  // True when the outcome came late (after the timeout).
  bool finish(Outcome<T> outcome) {
    Continuation taken;
    {
      std::lock_guard lock(mutex_);
      switch (phase_) {
        case Phase::waiting:
          taken = std::move(continuation_);
          phase_ = Phase::done;
          break;
        case Phase::timedOut:
          phase_ = Phase::done;
          return true;
        case Phase::done:
          return false;
      }
    }
    taken(std::move(outcome));
    return false;
  }

  void timeOut(std::error_code error, const std::function<void()>& onTimeout) {
    Continuation taken;
    {
      std::lock_guard lock(mutex_);
      if (phase_ != Phase::waiting) return;
      phase_ = Phase::timedOut;
      if (onTimeout) onTimeout();
      taken = std::move(continuation_);
    }
    taken(Outcome<T>(error));
  }

 private:
  enum class Phase { waiting, timedOut, done };
  std::mutex mutex_;
  Phase phase_ = Phase::waiting;
  Continuation continuation_;
};

// `operation` is called with a completion that it calls once with the outcome.
template <class T>
void withinTimeout(std::chrono::nanoseconds timeout,
                   const std::shared_ptr<shared::DeadlineScheduler>& on,
                   std::error_code timeoutError, std::function<void()> onTimeout,
                   std::function<void()> onLateReturn,
                   std::function<void(std::function<void(Outcome<T>)>)> operation,
                   std::function<void(Outcome<T>)> done) {
  auto race = std::make_shared<Race<T>>(std::move(done));
  on->schedule(shared::adding(on->now(), timeout),
               [race, timeoutError, onTimeout = std::move(onTimeout)] {
                 race->timeOut(timeoutError, onTimeout);
               });
  operation([race, onLateReturn = std::move(onLateReturn)](Outcome<T> outcome) {
    if (race->finish(std::move(outcome)) && onLateReturn) onLateReturn();
  });
}

}  // namespace trd::agent::capture
