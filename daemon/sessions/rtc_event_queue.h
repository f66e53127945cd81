#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "base/bounded_channel.h"
#include "base/cancellation.h"

namespace trd::daemon::sessions {

// The FIFO of one wrapper's events: any number of writers (engine threads),
// one reader. A write never blocks and never waits for room. Completing the
// queue (the wrapper's Dispose) lets the reader drain what was queued before
// and then see the end; writes after completion are dropped.
//
// A daemon loop reads with ReadAsync (an Asio operation with a cancellation
// token); tests and tools may block in Read with a time limit.
template <typename T>
class RtcEventQueue {
 public:
  RtcEventQueue() : channel_(std::numeric_limits<std::size_t>::max()) {}

  // Returns false when the queue is complete and the event was dropped.
  bool Post(T event) {
    if (!channel_.TryWrite(std::move(event))) return false;
    Wake();
    return true;
  }

  void Complete() {
    if (channel_.Complete()) Wake();
  }

  // The next event, or none when the queue is empty.
  std::optional<T> TryRead() { return channel_.TryRead(); }

  // Completes with the next event, or an empty optional at the end.
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto ReadAsync(base::CancellationToken token = {},
                 CompletionToken&& completion = CompletionToken{}) {
    return channel_.ReadAsync(std::move(token), std::forward<CompletionToken>(completion));
  }

  // Waits up to `timeout` for the next event; none on time-out or at the end.
  template <typename Rep, typename Period>
  std::optional<T> Read(std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (true) {
      if (auto item = channel_.TryRead()) return item;
      if (channel_.IsCompleted()) return std::nullopt;
      const uint64_t seen = writes_;
      if (!ready_.wait_until(lock, deadline, [&] { return writes_ != seen; })) {
        return channel_.TryRead();
      }
    }
  }

  // True once the queue is complete and every event has been read.
  bool AtEnd() const { return channel_.IsCompleted() && channel_.Count() == 0; }

  // Called after each write and at completion (on the writer's thread).
  void SetNotify(std::function<void()> notify) {
    std::lock_guard lock(mutex_);
    notify_ = std::move(notify);
  }

 private:
  void Wake() {
    std::function<void()> notify;
    {
      std::lock_guard lock(mutex_);
      ++writes_;
      notify = notify_;
    }
    ready_.notify_all();
    if (notify) notify();
  }

  base::BoundedChannel<T> channel_;
  std::mutex mutex_;
  std::condition_variable ready_;
  uint64_t writes_ = 0;
  std::function<void()> notify_;
};

}  // namespace trd::daemon::sessions
