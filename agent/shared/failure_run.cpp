#include "agent/shared/failure_run.h"

#include <algorithm>

namespace trd::agent::shared {

std::optional<FailureRun> FailureRun::Make(std::chrono::nanoseconds firstWait,
                                           std::chrono::nanoseconds maxWait,
                                           std::chrono::nanoseconds faultAfter) {
  if (firstWait <= std::chrono::nanoseconds::zero() || maxWait < firstWait) return std::nullopt;
  return FailureRun(firstWait, maxWait, faultAfter);
}

std::chrono::nanoseconds FailureRun::failed(UptimeInstant at) {
  if (failures_ == 0) startedAt_ = at;
  ++failures_;
  if (!isFault_) isFault_ = duration(at, startedAt_) >= faultAfter_;
  std::chrono::nanoseconds wait = firstWait_;
  // Doubling stops at the cap, so it can't overflow.
  for (int64_t i = 1; i < failures_ && wait < maxWait_; ++i) {
    wait = wait > maxWait_ / 2 ? maxWait_ : wait * 2;
  }
  return std::min(wait, maxWait_);
}

void FailureRun::succeeded() {
  failures_ = 0;
  isFault_ = false;
}

}  // namespace trd::agent::shared
