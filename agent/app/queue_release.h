// Releases a serial queue that may be the calling thread's own: a queue can't
// join its own thread, so its last reference is then dropped on a short-lived
// thread of its own.
#pragma once

#include <memory>
#include <thread>

#include "base/serial_queue.h"

namespace trd::agent::app {

inline void ReleaseQueue(std::shared_ptr<base::SerialQueue> queue) {
  if (!queue) return;
  if (queue->IsCurrent()) {
    std::thread([queue = std::move(queue)]() mutable { queue.reset(); }).detach();
  }
}

}  // namespace trd::agent::app
