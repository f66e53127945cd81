// A serial queue: one named thread that runs submitted work one item at a time,
// in submission order, and delayed work at an uptime (CLOCK_MONOTONIC) deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "agent/shared/time_span.h"

namespace trd::agent::shared {

// The current instant of the uptime clock.
UptimeInstant UptimeNow();

class SerialQueue {
 public:
  // `label` names the queue; the thread gets its first 15 bytes (the limit of a
  // Linux thread name).
  explicit SerialQueue(std::string label);
  // Stops the thread; work not yet run is dropped. Must not be called on the
  // queue's own thread.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void Async(std::function<void()> work);
  // Runs `work` once the uptime clock has reached `deadline`; a deadline that has
  // passed runs as soon as the queue allows.
  void AsyncAt(UptimeInstant deadline, std::function<void()> work);

  // True when called from the queue's own thread.
  bool IsCurrent() const;

 private:
  struct Timed {
    UptimeInstant deadline;
    uint64_t order;
    std::function<void()> work;
  };
  struct Later {
    bool operator()(const Timed& a, const Timed& b) const {
      if (a.deadline != b.deadline) return a.deadline > b.deadline;
      return a.order > b.order;
    }
  };

  void Run();

  const std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Timed, std::vector<Timed>, Later> timers_;
  uint64_t next_order_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

// Names the calling thread, cut to the 15 bytes Linux allows.
void SetCurrentThreadName(const std::string& name);

}  // namespace trd::agent::shared
