// Retry pacing of an operation that keeps failing, with a fault flag once the
// failures have lasted long enough. Holds no clock: the owner passes the instant
// of each failure.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/shared/uptime.h"
#include "ipc/shared_limits.h"

namespace trd::agent::shared {

class FailureRun {
 public:
  FailureRun() = default;
  // No run when `firstWait` is not above zero or `maxWait` is below `firstWait`.
  static std::optional<FailureRun> Make(std::chrono::nanoseconds firstWait,
                                        std::chrono::nanoseconds maxWait,
                                        std::chrono::nanoseconds faultAfter);

  // Records a failure at `at` and returns the wait before the next attempt.
  std::chrono::nanoseconds failed(UptimeInstant at);
  void succeeded();

  std::chrono::nanoseconds firstWait() const { return firstWait_; }
  std::chrono::nanoseconds maxWait() const { return maxWait_; }
  std::chrono::nanoseconds faultAfter() const { return faultAfter_; }
  bool isFault() const { return isFault_; }

  friend bool operator==(const FailureRun&, const FailureRun&) = default;

 private:
  FailureRun(std::chrono::nanoseconds first, std::chrono::nanoseconds max,
             std::chrono::nanoseconds fault)
      : firstWait_(first), maxWait_(max), faultAfter_(fault) {}

  std::chrono::nanoseconds firstWait_ = ipc::CaptureLimits::firstRetry;
  std::chrono::nanoseconds maxWait_ = ipc::CaptureLimits::maxRetry;
  std::chrono::nanoseconds faultAfter_ = ipc::CaptureLimits::faultAfter;
  bool isFault_ = false;
  int64_t failures_ = 0;
  UptimeInstant startedAt_{std::chrono::nanoseconds(1)};
};

}  // namespace trd::agent::shared
