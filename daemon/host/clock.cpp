#include "daemon/host/clock.h"

#include <algorithm>

#include "base/asio_cancellation.h"

namespace trd::daemon::host {

boost::asio::awaitable<void> SystemClock::DelayAsync(std::chrono::nanoseconds delay,
                                                     base::CancellationToken cancel) const {
  cancel.ThrowIfCancellationRequested();
  if (delay <= std::chrono::nanoseconds::zero()) co_return;
  co_await base::Delay(std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay),
                       std::move(cancel));
}

std::shared_ptr<IClock> SystemClock::Instance() {
  static const std::shared_ptr<IClock> clock = std::make_shared<SystemClock>();
  return clock;
}

boost::asio::awaitable<void> ManualClock::DelayAsync(std::chrono::nanoseconds delay,
                                                     base::CancellationToken cancel) const {
  cancel.ThrowIfCancellationRequested();
  base::OneShot done;
  {
    std::lock_guard lock(mutex_);
    asked_.push_back(delay);
    if (delay <= std::chrono::nanoseconds::zero()) {
      done.Fire();
    } else {
      pending_.push_back(
          {monotonic_ + std::chrono::duration_cast<Monotonic::duration>(delay), done});
    }
  }
  asked_changed_.notify_all();
  try {
    co_await done.WaitAsync(cancel);
  } catch (...) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const Pending& p) { return p.done == done; });
    throw;
  }
}

void ManualClock::Advance(std::chrono::nanoseconds by) {
  std::vector<base::OneShot> due;
  {
    std::lock_guard lock(mutex_);
    utc_ += std::chrono::duration_cast<UtcTime::duration>(by);
    monotonic_ += std::chrono::duration_cast<Monotonic::duration>(by);
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->end <= monotonic_) {
        due.push_back(it->done);
        it = pending_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const base::OneShot& d : due) d.Fire();
}

std::vector<std::chrono::nanoseconds> ManualClock::DelaysAsked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}

bool ManualClock::AwaitDelaysAsked(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return asked_changed_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
}

std::size_t ManualClock::PendingDelays() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

bool ManualClock::HasPendingDelay(std::chrono::nanoseconds remaining) const {
  std::lock_guard lock(mutex_);
  for (const Pending& p : pending_) {
    if (p.end - monotonic_ == remaining) return true;
  }
  return false;
}

}  // namespace trd::daemon::host
