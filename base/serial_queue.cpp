#include "base/serial_queue.h"

#include <pthread.h>

#include <stdexcept>
#include <utility>

namespace trd::base {
namespace {

// Linux keeps 15 bytes of a thread name (16 with the terminating NUL). Cut at a
// character boundary so the name stays valid UTF-8.
std::string ThreadName(const std::string& name) {
  constexpr std::size_t kMax = 15;
  if (name.size() <= kMax) return name;
  std::size_t end = kMax;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

}  // namespace

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), ThreadName(name).c_str());
}

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] {
    SetCurrentThreadName(name_);
    Run();
  });
  std::lock_guard lock(mu_);
  thread_id_ = thread_.get_id();
}

SerialQueue::~SerialQueue() {
  Stop();
  Join();
}

bool SerialQueue::Post(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    fifo_.push_back(std::move(fn));
    ++posted_;
  }
  wake_.notify_one();
  return true;
}

SerialQueue::TimerId SerialQueue::PostAfter(Clock::duration delay, std::function<void()> fn) {
  return PostAt(Clock::now() + delay, std::move(fn));
}

SerialQueue::TimerId SerialQueue::PostAt(Clock::time_point when, std::function<void()> fn) {
  TimerId id;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    id = next_timer_++;
    timers_.emplace(std::make_pair(when, id), std::move(fn));
    timer_due_.emplace(id, when);
  }
  wake_.notify_one();
  return id;
}

bool SerialQueue::Cancel(TimerId id) {
  std::function<void()> removed;  // destroyed outside the lock
  {
    std::lock_guard lock(mu_);
    auto due = timer_due_.find(id);
    if (due == timer_due_.end()) return false;
    auto it = timers_.find(std::make_pair(due->second, id));
    removed = std::move(it->second);
    timers_.erase(it);
    timer_due_.erase(due);
  }
  return true;
}

void SerialQueue::Drain() {
  if (IsCurrent()) throw std::logic_error("SerialQueue::Drain called on the queue's own thread");
  std::unique_lock lock(mu_);
  // Posted callbacks run in order, so once the count of finished ones reaches the
  // count posted so far, all of them (and the one running now) have returned.
  // Timer callbacks run on the same thread, so one running now also ends first:
  // `finished_` only moves after it.
  const std::uint64_t target = posted_;
  const std::uint64_t timer_epoch = timers_run_;
  const bool timer_running = running_timer_;
  drained_.wait(lock, [&] {
    return exited_ || (finished_ >= target && (!timer_running || timers_run_ != timer_epoch));
  });
}

void SerialQueue::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
}

void SerialQueue::Join() {
  if (IsCurrent()) return;
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

bool SerialQueue::IsCurrent() const {
  std::lock_guard lock(mu_);
  return std::this_thread::get_id() == thread_id_;
}

void SerialQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    const auto now = Clock::now();
    // Due timers first when they are due before the next posted callback was
    // taken: both are served in the order they became runnable, and a FIFO that
    // never empties cannot starve the timers.
    if (!timers_.empty() && timers_.begin()->first.first <= now && !stopping_) {
      auto it = timers_.begin();
      std::function<void()> fn = std::move(it->second);
      timer_due_.erase(it->first.second);
      timers_.erase(it);
      running_timer_ = true;
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      running_timer_ = false;
      ++timers_run_;
      drained_.notify_all();
      continue;
    }
    if (!fifo_.empty()) {
      std::function<void()> fn = std::move(fifo_.front());
      fifo_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      ++finished_;
      drained_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (timers_.empty()) {
      wake_.wait(lock);
    } else {
      // A copy: the node may be cancelled (erased) while this waits.
      const Clock::time_point due = timers_.begin()->first.first;
      wake_.wait_until(lock, due);
    }
  }
  // Scheduled callbacks that were not due are dropped (outside the lock).
  auto dropped = std::move(timers_);
  timers_.clear();
  timer_due_.clear();
  exited_ = true;
  drained_.notify_all();
  lock.unlock();
  dropped.clear();
}

void ReleaseQueue(std::shared_ptr<SerialQueue> queue) {
  if (!queue) return;
  if (queue->IsCurrent()) {
    std::thread([queue = std::move(queue)]() mutable { queue.reset(); }).detach();
  }
}

}  // namespace trd::base
