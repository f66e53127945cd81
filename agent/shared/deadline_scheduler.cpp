#include "agent/shared/deadline_scheduler.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <type_traits>

namespace trd::agent::shared {

namespace {

// The record behind one waiting sleep, shared by the deadline work and the
// cancellation callback: whichever resumes first wins, the other does nothing.
struct SleepWake {
  std::mutex lock;
  std::function<void(SleepResult)> continuation;
  std::optional<SleepResult> early;
  bool resumed = false;
  std::optional<std::stop_callback<std::function<void()>>> cancellation;

  // Installs the waiter; false when a result arrived first, in which case the
  // waiter has been resumed with it.
  bool install(std::function<void(SleepResult)> waiter) {
    std::unique_lock guard(lock);
    if (!early) {
      continuation = std::move(waiter);
      return true;
    }
    const SleepResult result = *early;
    guard.unlock();
    waiter(result);
    return false;
  }

  void resume(SleepResult result) {
    std::unique_lock guard(lock);
    if (resumed) return;
    resumed = true;
    if (!continuation) {
      early = result;
      return;
    }
    std::function<void(SleepResult)> waiter = std::move(continuation);
    continuation = nullptr;
    guard.unlock();
    waiter(result);
  }
};

}  // namespace

void DeadlineScheduler::sleep(UptimeInstant until, std::stop_token cancel,
                              std::function<void(SleepResult)> done) {
  if (cancel.stop_requested()) {
    done(SleepResult::cancelled);
    return;
  }
  if (until <= now()) {
    done(SleepResult::completed);
    return;
  }
  auto wake = std::make_shared<SleepWake>();
  // The cancellation callback holds only a weak reference, so the record does not
  // keep itself alive through its own member.
  std::weak_ptr<SleepWake> weak = wake;
  wake->cancellation.emplace(cancel, std::function<void()>([weak] {
                               if (auto w = weak.lock()) w->resume(SleepResult::cancelled);
                             }));
  // The registration lives in the record and goes with it: once the deadline work
  // has run (or, after a cancellation, once that work has run and found nothing
  // to do), the last reference drops and the handler is removed.
  std::function<void(SleepResult)> waiter = std::move(done);
  if (wake->install(std::move(waiter))) {
    schedule(until, [wake] { wake->resume(SleepResult::completed); });
  }
}

UptimeDeadlineScheduler::UptimeDeadlineScheduler(std::shared_ptr<base::SerialQueue> queue)
    : queue_(std::move(queue)) {}

const std::shared_ptr<UptimeDeadlineScheduler>& UptimeDeadlineScheduler::main() {
  static const auto* instance = new std::shared_ptr<UptimeDeadlineScheduler>(
      std::make_shared<UptimeDeadlineScheduler>(std::make_shared<base::SerialQueue>("main")));
  return *instance;
}

UptimeInstant UptimeDeadlineScheduler::now() const { return UptimeClock::now(); }

void UptimeDeadlineScheduler::schedule(UptimeInstant at, std::function<void()> work) {
  // The queue's clock is the uptime clock.
  static_assert(std::is_same_v<base::SerialQueue::Clock, UptimeClock>);
  queue_->PostAt(at, std::move(work));
}

ManualDeadlineScheduler::ManualDeadlineScheduler(UptimeInstant start) : current_(start) {}

UptimeInstant ManualDeadlineScheduler::now() const {
  std::lock_guard guard(lock_);
  return current_;
}

void ManualDeadlineScheduler::schedule(UptimeInstant at, std::function<void()> work) {
  std::lock_guard guard(lock_);
  pending_.push_back(Pending{at, next_order_++, std::move(work)});
}

int64_t ManualDeadlineScheduler::pendingCount() const {
  std::lock_guard guard(lock_);
  return static_cast<int64_t>(pending_.size());
}

bool ManualDeadlineScheduler::takeNext(UptimeInstant due_by, Pending& out) {
  std::lock_guard guard(lock_);
  auto best = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it->deadline > due_by) continue;
    if (best == pending_.end() || it->deadline < best->deadline ||
        (it->deadline == best->deadline && it->order < best->order)) {
      best = it;
    }
  }
  if (best == pending_.end()) return false;
  out = std::move(*best);
  pending_.erase(best);
  if (out.deadline > current_) current_ = out.deadline;
  return true;
}

void ManualDeadlineScheduler::advance(std::chrono::nanoseconds by) {
  if (by < std::chrono::nanoseconds::zero()) {
    std::fputs("ManualDeadlineScheduler.advance: negative span\n", stderr);
    std::abort();
  }
  UptimeInstant target;
  {
    std::lock_guard guard(lock_);
    target = adding(current_, by);
  }
  Pending item;
  while (takeNext(target, item)) {
    item.work();
    item.work = nullptr;
  }
  std::lock_guard guard(lock_);
  if (target > current_) current_ = target;
}

}  // namespace trd::agent::shared
