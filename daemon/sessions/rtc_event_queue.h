#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace trd::daemon::sessions {

// Unbounded FIFO of one wrapper's events: any number of writers, one reader.
// A write never blocks. Completing the queue lets the reader drain what was
// queued before and then see the end; writes after completion are dropped.
template <typename T>
class RtcEventQueue {
 public:
  // Returns false when the queue is complete and the event was dropped.
  bool Post(T event) {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return false;
      items_.push_back(std::move(event));
      notify = notify_;
    }
    ready_.notify_one();
    if (notify) notify();
    return true;
  }

  void Complete() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      if (completed_) return;
      completed_ = true;
      notify = notify_;
    }
    ready_.notify_all();
    if (notify) notify();
  }

  // The next event, or none when the queue is empty.
  std::optional<T> TryRead() {
    std::lock_guard lock(mutex_);
    return PopLocked();
  }

  // Waits up to `timeout` for the next event; none on timeout or at the end.
  template <typename Rep, typename Period>
  std::optional<T> Read(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, timeout, [&] { return !items_.empty() || completed_; });
    return PopLocked();
  }

  // True once the queue is complete and every event has been read.
  bool AtEnd() const {
    std::lock_guard lock(mutex_);
    return completed_ && items_.empty();
  }

  // Called (outside the lock) after each write and at completion, so that a
  // reader that waits elsewhere (an event loop) can be woken.
  void SetNotify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> items_;
  bool completed_ = false;
  std::function<void()> notify_;
};

}  // namespace trd::daemon::sessions
