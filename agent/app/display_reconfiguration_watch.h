// Calls a callback after every completed display reconfiguration, once at
// registration too. Registration and removal run on the main queue.
#pragma once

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
  std::function<void()> onChange_;
  Registrar registrar_;
  std::shared_ptr<base::SerialQueue> main_;
  std::mutex lock_;
  bool registered_ = false;
  Registration registration_;
};

}  // namespace trd::agent::app
