#include "daemon/host/logging/log_rate_limit.h"

namespace trd::daemon::host::logging {

LogRateLimit::LogRateLimit(std::chrono::steady_clock::duration interval,
                           std::shared_ptr<const IClock> clock)
    : interval_(interval), clock_(std::move(clock)) {}

bool LogRateLimit::Take(uint64_t kind) {
  const std::chrono::steady_clock::time_point now = clock_->MonotonicNow();
  std::lock_guard lock(mutex_);
  auto [it, first] = last_.try_emplace(kind, now);
  if (first) return true;
  if (now - it->second < interval_) return false;
  it->second = now;
  return true;
}

}  // namespace trd::daemon::host::logging
