// A named thread that runs callbacks one at a time, in the order they were posted,
// plus a deadline heap for callbacks due at a later time on CLOCK_MONOTONIC.
//
// Used where work must run serially off the caller's thread: notification
// callbacks of a watcher, the agent's and the indicator's event loops, and the
// timer of timed cancellation. Independent of any event loop.
#ifndef TRD_BASE_SERIAL_QUEUE_H_
#define TRD_BASE_SERIAL_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace trd::base {

class SerialQueue {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux
  using TimerId = std::uint64_t;            // 0 is never a valid id

  // Starts the thread. The thread is named `name`, cut to the 15 bytes Linux
  // keeps (at a UTF-8 character boundary).
  explicit SerialQueue(std::string name);
  // Stop() then Join(). Must not run on the queue's own thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& name() const { return name_; }

  // Queues `fn` to run after everything posted before it. Returns false (and drops
  // `fn`) once Stop() was called. Callbacks must not throw: an exception that
  // escapes one ends the process, as on any thread.
  bool Post(std::function<void()> fn);

  // Schedules `fn` to run once `delay` has passed (or at `when`). Due callbacks run
  // in deadline order (ties in scheduling order), each before the posted
  // callbacks still waiting when it fell due. Returns an id for Cancel, or 0 once
  // stopped.
  TimerId PostAfter(Clock::duration delay, std::function<void()> fn);
  TimerId PostAt(Clock::time_point when, std::function<void()> fn);

  // Removes a scheduled callback that has not started. Returns true when it was
  // removed; false when it already ran, is running, or the id is unknown.
  bool Cancel(TimerId id);

  // Waits until every callback posted (with Post) before this call has run, and
  // any callback running now has returned. Scheduled callbacks that are not due
  // yet are not waited for. Called on the queue's own thread it would wait for
  // itself, so it throws std::logic_error there. After Stop() it waits for the
  // remaining posted callbacks (which still run) and returns.
  void Drain();

  // Stops taking new work. Callbacks already posted still run; scheduled
  // callbacks that have not started are dropped. The thread then ends. Safe to call
  // from any thread, the queue's own included, and more than once.
  void Stop();
  // Waits for the thread to end (Stop() must have been called or be called by
  // another thread). Called on the queue's own thread it returns at once.
  void Join();

  // Whether the calling thread is this queue's thread.
  bool IsCurrent() const;

 private:
  struct Scheduled {
    TimerId id;
    std::function<void()> fn;
  };

  void Run();

  std::string name_;
  mutable std::mutex mu_;
  std::condition_variable wake_;     // the thread waits on it for work
  std::condition_variable drained_;  // Drain() waits on it
  std::deque<std::function<void()>> fifo_;
  // Deadline heap: ordered by (due time, id) so equal deadlines keep their order.
  std::map<std::pair<Clock::time_point, TimerId>, std::function<void()>> timers_;
  std::map<TimerId, Clock::time_point> timer_due_;
  TimerId next_timer_ = 1;
  std::uint64_t posted_ = 0;      // callbacks taken by Post so far
  std::uint64_t finished_ = 0;    // posted callbacks that have returned
  std::uint64_t timers_run_ = 0;  // scheduled callbacks that have returned
  bool running_timer_ = false;
  bool stopping_ = false;
  bool exited_ = false;
  std::thread::id thread_id_;
  std::mutex join_mu_;
  std::thread thread_;
};

// Names the calling thread, cut to the 15 bytes Linux keeps (at a UTF-8 character
// boundary), as the queue names its own.
void SetCurrentThreadName(const std::string& name);

// Drops a reference to a queue that may be the calling thread's own: a queue
// can't join its own thread, so its last reference then goes on a short-lived
// thread of its own.
void ReleaseQueue(std::shared_ptr<SerialQueue> queue);

}  // namespace trd::base

#endif  // TRD_BASE_SERIAL_QUEUE_H_
