// Every deadline and period of the agent's and the indicator's supervision, in one immutable
// record, and the one function every growing delay comes from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace trd::daemon::supervision {

// Durations keep 100 ns ticks; comparisons with the supervisors' millisecond clock use the
// whole milliseconds of a duration, truncated toward zero.
using Span = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;

inline int64_t WholeMilliseconds(Span span) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(span).count();
}

struct HelperSupervisorTimings {
  Span StartTimeout = std::chrono::seconds(30);
  Span HandshakeTimeout = std::chrono::seconds(5);
  Span LivenessTimeout = std::chrono::seconds(10);
  Span ExitGrace = std::chrono::seconds(5);
  Span StableRun = std::chrono::seconds(60);
  Span FirstBackoff = std::chrono::seconds(1);
  Span MaxBackoff = std::chrono::seconds(60);
  Span SessionRecheck = std::chrono::seconds(5);
  Span OwnerRecheck = std::chrono::milliseconds(250);
  Span FirstGrantsRecheck = std::chrono::seconds(5);
  Span MaxGrantsRecheck = std::chrono::seconds(300);
  Span GrantsPoll = std::chrono::milliseconds(250);
  Span GrantsPromptFloor = std::chrono::seconds(30);
  Span GrantsRestartQuiet = std::chrono::seconds(10);
  Span FrameTimeout = std::chrono::seconds(10);
  Span FramesPoll = std::chrono::seconds(1);

  // The one instance both supervisors use.
  static const HelperSupervisorTimings& Default();

  friend bool operator==(const HelperSupervisorTimings&, const HelperSupervisorTimings&) = default;
};

// "HelperSupervisorTimings { StartTimeout = 00:00:30, HandshakeTimeout = 00:00:05, ... }".
std::string LogText(const HelperSupervisorTimings& timings);

// The restart delay after `failures` failed runs: `first`, doubled per further failure, never
// above `max`. `failures` below 1 is an `ArgumentOutOfRangeException` for "failures".
Span Backoff(int32_t failures, Span first, Span max);

}  // namespace trd::daemon::supervision
