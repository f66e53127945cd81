// Every deadline and period of the agent's and the indicator's supervision, in one immutable
// record, and the one function every growing delay comes from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "ipc/shared_limits.h"

namespace trd::daemon::supervision {

// Comparisons with the supervisors' millisecond clock use the whole milliseconds of a duration,
// truncated toward zero.
inline int64_t WholeMilliseconds(std::chrono::nanoseconds span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

struct HelperSupervisorTimings {
  std::chrono::nanoseconds StartTimeout = trd::ipc::HelperLimits::startTimeout;
  std::chrono::nanoseconds HandshakeTimeout = trd::ipc::IpcLimits::handshakeTimeout;
  std::chrono::nanoseconds LivenessTimeout = trd::ipc::IpcLimits::helperLivenessTimeout;
  std::chrono::nanoseconds ExitGrace = trd::ipc::HelperLimits::exitGrace;
  std::chrono::nanoseconds StableRun = std::chrono::seconds(60);
  std::chrono::nanoseconds FirstBackoff = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxBackoff = std::chrono::seconds(60);
  std::chrono::nanoseconds SessionRecheck = std::chrono::seconds(5);
  std::chrono::nanoseconds OwnerRecheck = std::chrono::milliseconds(250);
  std::chrono::nanoseconds FirstGrantsRecheck = std::chrono::seconds(5);
  std::chrono::nanoseconds MaxGrantsRecheck = std::chrono::seconds(300);
  std::chrono::nanoseconds GrantsPoll = std::chrono::milliseconds(250);
  std::chrono::nanoseconds GrantsPromptFloor = std::chrono::seconds(30);
  std::chrono::nanoseconds GrantsRestartQuiet = std::chrono::seconds(10);
  std::chrono::nanoseconds FrameTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds FramesPoll = std::chrono::seconds(1);

  // The one instance both supervisors use.
  static const HelperSupervisorTimings& Default();

  friend bool operator==(const HelperSupervisorTimings&, const HelperSupervisorTimings&) = default;
};

// "HelperSupervisorTimings { StartTimeout = 00:00:30, HandshakeTimeout = 00:00:05, ... }".
std::string LogText(const HelperSupervisorTimings& timings);

// The restart delay after `failures` failed runs: `first`, doubled per further failure, never
// above `max`. `failures` below 1 is an `ArgumentOutOfRangeException` for "failures".
std::chrono::nanoseconds Backoff(int32_t failures, std::chrono::nanoseconds first,
                                 std::chrono::nanoseconds max);

}  // namespace trd::daemon::supervision
