// Lets entries of one kind through at most once per interval, so that a flood of like events
// (a local user's connections refused one after another) can't push the log's history out
// before its rotation. The entries let through are written as they stand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace trd::daemon::host::logging {

class LogRateLimit {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::chrono::seconds kRefusals{60};

  explicit LogRateLimit(std::chrono::steady_clock::duration interval = kRefusals,
                        Clock clock = &std::chrono::steady_clock::now);

  // True when an entry of `kind` may be written now: none of that kind was let through within
  // the interval. Any thread.
  bool Take(uint64_t kind);

 private:
  const std::chrono::steady_clock::duration interval_;
  const Clock clock_;
  std::mutex mutex_;
  std::map<uint64_t, std::chrono::steady_clock::time_point> last_;
};

}  // namespace trd::daemon::host::logging
