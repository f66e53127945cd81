// Lets entries of one kind through at most once per interval, so that a flood of like events
// (a local user's connections refused one after another) can't push the log's history out
// before its rotation. The entries let through are written as they stand.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "daemon/host/clock.h"

namespace trd::daemon::host::logging {

class LogRateLimit {
 public:
  static constexpr std::chrono::seconds kRefusals{60};

  // Times the interval on the clock's monotonic readings.
  explicit LogRateLimit(std::chrono::steady_clock::duration interval = kRefusals,
                        std::shared_ptr<const IClock> clock = SystemClock::Instance());

  // True when an entry of `kind` may be written now: none of that kind was let through within
  // the interval. Any thread.
  bool Take(uint64_t kind);

 private:
  const std::chrono::steady_clock::duration interval_;
  const std::shared_ptr<const IClock> clock_;
  std::mutex mutex_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> last_;
};

}  // namespace trd::daemon::host::logging
