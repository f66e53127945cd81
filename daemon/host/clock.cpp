#include "daemon/host/clock.h"

namespace trd::daemon::host {

std::shared_ptr<IClock> SystemClock::Instance() {
  static const std::shared_ptr<IClock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace trd::daemon::host
