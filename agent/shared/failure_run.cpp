#include "agent/shared/failure_run.h"

#include <algorithm>

namespace trd::agent::shared {

std::optional<FailureRun> FailureRun::Make(TimeSpan firstWait, TimeSpan maxWait,
                                           TimeSpan faultAfter) {
  if (!firstWait.IsPositive() || maxWait < firstWait) return std::nullopt;
  return FailureRun(firstWait, maxWait, faultAfter);
}

TimeSpan FailureRun::failed(UptimeInstant at) {
  if (failures_ == 0) startedAt_ = at;
  ++failures_;
  if (!isFault_) isFault_ = at.duration(startedAt_) >= faultAfter_;
  TimeSpan wait = firstWait_;
  for (int64_t i = 1; i < failures_ && wait < maxWait_; ++i) wait = wait * 2;
  return std::min(wait, maxWait_);
}

void FailureRun::succeeded() {
  failures_ = 0;
  isFault_ = false;
}

}  // namespace trd::agent::shared
