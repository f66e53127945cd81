// Retry pacing of an operation that keeps failing, with a fault flag once the
// failures have lasted long enough. Holds no clock: the owner passes the instant
// of each failure.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/shared/shared_limits.h"
#include "agent/shared/time_span.h"

namespace trd::agent::shared {

class FailureRun {
 public:
  FailureRun() = default;
  // No run when `firstWait` is not above zero or `maxWait` is below `firstWait`.
  static std::optional<FailureRun> Make(TimeSpan firstWait, TimeSpan maxWait, TimeSpan faultAfter);

  // Records a failure at `at` and returns the wait before the next attempt.
  TimeSpan failed(UptimeInstant at);
  void succeeded();

  TimeSpan firstWait() const { return firstWait_; }
  TimeSpan maxWait() const { return maxWait_; }
  TimeSpan faultAfter() const { return faultAfter_; }
  bool isFault() const { return isFault_; }

  friend bool operator==(const FailureRun&, const FailureRun&) = default;

 private:
  FailureRun(TimeSpan first, TimeSpan max, TimeSpan fault)
      : firstWait_(first), maxWait_(max), faultAfter_(fault) {}

  TimeSpan firstWait_ = CaptureLimits::firstRetry;
  TimeSpan maxWait_ = CaptureLimits::maxRetry;
  TimeSpan faultAfter_ = CaptureLimits::faultAfter;
  bool isFault_ = false;
  int64_t failures_ = 0;
  UptimeInstant startedAt_{1};
};

}  // namespace trd::agent::shared
