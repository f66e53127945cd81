#include "agent/shared/serial_queue.h"

#include <pthread.h>
#include <time.h>

namespace trd::agent::shared {

UptimeInstant UptimeNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return {static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec)};
}

void SetCurrentThreadName(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] {
    SetCurrentThreadName(label_);
    Run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::Async(std::function<void()> work) { AsyncAt(UptimeInstant{0}, std::move(work)); }

void SerialQueue::AsyncAt(UptimeInstant deadline, std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timers_.push(Timed{deadline, next_order_++, std::move(work)});
  }
  wake_.notify_one();
}

bool SerialQueue::IsCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (timers_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const UptimeInstant now = UptimeNow();
    const UptimeInstant due = timers_.top().deadline;
    if (due > now) {
      // The condition variable's steady clock is CLOCK_MONOTONIC as well.
      wake_.wait_for(lock, std::chrono::nanoseconds(due.ns - now.ns));
      continue;
    }
    std::function<void()> work = std::move(const_cast<Timed&>(timers_.top()).work);
    timers_.pop();
    lock.unlock();
    work();
    work = nullptr;  // release captures outside the lock, before the next item
    lock.lock();
  }
}

}  // namespace trd::agent::shared
