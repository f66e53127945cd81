#include "daemon/host/logging/log_rate_limit.h"

#include <functional>

namespace trd::daemon::host::logging {

LogRateLimit::LogRateLimit(std::chrono::steady_clock::duration interval,
                           std::shared_ptr<const IClock> clock)
    : interval_(interval), clock_(std::move(clock)) {}

std::optional<uint64_t> LogRateLimit::Take(uint64_t kind) {
  const std::chrono::steady_clock::time_point now = clock_->MonotonicNow();
  std::lock_guard lock(mutex_);
  auto [it, first] = seen_.try_emplace(kind, Seen{now});
  if (first) return 0;
  Seen& seen = it->second;
  if (now - seen.last < interval_) {
    ++seen.held_back;
    return std::nullopt;
  }
  const uint64_t held_back = seen.held_back;
  seen = Seen{now};
  return held_back;
}

uint64_t LogRateLimit::Kind(int event_id, std::string_view detail) {
  return Kind(event_id, static_cast<uint64_t>(std::hash<std::string_view>{}(detail)));
}

}  // namespace trd::daemon::host::logging
