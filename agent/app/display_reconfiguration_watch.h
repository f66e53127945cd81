// Calls a callback after every completed display reconfiguration, once at
// registration too, and never after the removal. Registration and removal run on
// the main queue.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/serial_queue.h"

namespace trd::agent::app {

class DisplayReconfigurationWatch final
    : public std::enable_shared_from_this<DisplayReconfigurationWatch> {
 public:
  // A registration with the system: null when refused; dropping it removes it.
  using Registration = std::shared_ptr<void>;
  using Registrar = std::function<Registration(std::function<void()> onChange)>;

  DisplayReconfigurationWatch(std::function<void()> onChange, Registrar registrar,
                              std::shared_ptr<base::SerialQueue> main);
  void registerWatch();
  void unregisterWatch();

 private:
  void deliver(uint64_t generation);

  std::function<void()> onChange_;
  Registrar registrar_;
  std::shared_ptr<base::SerialQueue> main_;
  std::mutex lock_;
  bool registered_ = false;
  uint64_t generation_ = 0;  // of the latest registration asked for
  uint64_t current_ = 0;     // of the registration held
  Registration registration_;
};

}  // namespace trd::agent::app
