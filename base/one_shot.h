// One-shot signals: a signal that fires once and wakes every waiter, and a series of them where
// each firing replaces the current signal with a fresh one ("the next change", "the next
// welcome").
//
//   SignalSeries changes;
//   OneShot next = changes.Next();        // asked for before looking at the state
//   ... read the state ...
//   co_await next.WaitAsync(cancel);      // resumes once the series fired after Next()
//
// Waiters resume on their own executors, never inside the code that fires.
#ifndef TRD_BASE_ONE_SHOT_H_
#define TRD_BASE_ONE_SHOT_H_

#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"

namespace trd::base {

class OneShot {
 public:
  OneShot() : source_(std::make_shared<CancellationSource>()) {}

  // Fires the signal (once; later calls do nothing).
  void Fire() const { source_->Cancel(); }
  bool Fired() const { return source_->IsCancellationRequested(); }
  // Completes once the signal has fired (at once when it already has); throws the
  // cancellation error when `cancel` fires first. The wait holds the signal itself, so it may be
  // asked of a temporary (`series.Next().WaitAsync(cancel)`).
  boost::asio::awaitable<void> WaitAsync(CancellationToken cancel = {}) const {
    return WaitFor(source_, std::move(cancel));
  }

  friend bool operator==(const OneShot& a, const OneShot& b) { return a.source_ == b.source_; }

 private:
  static boost::asio::awaitable<void> WaitFor(std::shared_ptr<CancellationSource> source,
                                              CancellationToken cancel);

  std::shared_ptr<CancellationSource> source_;
};

class SignalSeries {
 public:
  // The current signal: it fires at the next `Fire`.
  OneShot Next() const {
    std::lock_guard lock(mutex_);
    return current_;
  }
  // Replaces the current signal with a fresh one, then fires the old one outside the lock.
  void Fire() {
    OneShot fired;
    {
      std::lock_guard lock(mutex_);
      std::swap(fired, current_);
    }
    fired.Fire();
  }

 private:
  mutable std::mutex mutex_;
  OneShot current_;
};

}  // namespace trd::base

#endif  // TRD_BASE_ONE_SHOT_H_
