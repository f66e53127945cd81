// The clock-and-timer interface of every timed step of the agent and the
// indicator. Parts receive a scheduler and never read a clock of their own, so
// tests drive them with the manual scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "agent/shared/uptime.h"
#include "base/serial_queue.h"

namespace trd::agent::shared {

// The outcome handed to the completion of a `sleep`.
enum class SleepResult { completed, cancelled };

class DeadlineScheduler : public std::enable_shared_from_this<DeadlineScheduler> {
 public:
  virtual ~DeadlineScheduler() = default;

  virtual UptimeInstant now() const = 0;
  // Runs `work` once, at or after `at`, possibly on another thread.
  virtual void schedule(UptimeInstant at, std::function<void()> work) = 0;

  // Waits asynchronously until the scheduler's clock reaches `until`, then calls
  // `done` with `completed`; or calls it with `cancelled` when `cancel` is (or
  // becomes) requested first. `done` runs exactly once: on the calling thread
  // when the outcome is known at once, otherwise on the scheduler's thread or the
  // thread that requested the cancellation.
  void sleep(UptimeInstant until, std::stop_token cancel, std::function<void(SleepResult)> done);
};

// Runs work on a serial queue against the uptime clock.
class UptimeDeadlineScheduler final : public DeadlineScheduler {
 public:
  explicit UptimeDeadlineScheduler(std::shared_ptr<base::SerialQueue> queue);

  // The process-wide instance over its own queue, created on first use and never
  // released.
  static const std::shared_ptr<UptimeDeadlineScheduler>& main();

  UptimeInstant now() const override;
  void schedule(UptimeInstant at, std::function<void()> work) override;

  const std::shared_ptr<base::SerialQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<base::SerialQueue> queue_;
};

// A clock that moves only through `advance`, which runs what fell due on the
// caller's thread in deadline order, items due at the same instant in the order
// they were scheduled.
class ManualDeadlineScheduler final : public DeadlineScheduler {
 public:
  explicit ManualDeadlineScheduler(UptimeInstant start);

  UptimeInstant now() const override;
  void schedule(UptimeInstant at, std::function<void()> work) override;

  // Moves the clock forward by `by` and runs every item due by then. A negative
  // span is a caller error and stops the process.
  void advance(std::chrono::nanoseconds by);
  int64_t pendingCount() const;

 private:
  struct Pending {
    UptimeInstant deadline;
    int64_t order;
    std::function<void()> work;
  };
  bool takeNext(UptimeInstant due_by, Pending& out);

  mutable std::mutex lock_;
  UptimeInstant current_;
  std::vector<Pending> pending_;
  int64_t next_order_ = 0;
};

}  // namespace trd::agent::shared
