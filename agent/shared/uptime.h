// Uptime instants and time spans: the units of every deadline, wait and limit of
// the agent and the indicator, as std::chrono types.
//
// An instant is a time point of the uptime clock, CLOCK_MONOTONIC (which is what
// steady_clock reads here): it doesn't go back and doesn't count a suspend. A span is
// a std::chrono duration in whole nanoseconds; the shared limits are whole multiples
// of 0.1 s, so they are exact and can be compared and doubled without rounding.
#pragma once

#include <chrono>
#include <cstdint>

namespace trd::agent::shared {

using UptimeClock = std::chrono::steady_clock;
using UptimeInstant = UptimeClock::time_point;

// The span from `since` to `at`: zero when `since` is not earlier, at most the
// largest span.
constexpr std::chrono::nanoseconds duration(UptimeInstant at, UptimeInstant since) {
  if (since >= at) return std::chrono::nanoseconds::zero();
  int64_t diff = 0;
  if (__builtin_sub_overflow(at.time_since_epoch().count(), since.time_since_epoch().count(),
                             &diff)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(diff);
}

// `at` moved by `d`. Moving past the end of the clock gives its last instant
// ("never"); moving back past its start gives 1 ns, since the clock's zero is no
// instant a deadline can name.
constexpr UptimeInstant adding(UptimeInstant at, std::chrono::nanoseconds d) {
  int64_t moved = 0;
  if (__builtin_add_overflow(at.time_since_epoch().count(), d.count(), &moved)) {
    return d.count() > 0 ? UptimeInstant::max() : UptimeInstant(std::chrono::nanoseconds(1));
  }
  if (d.count() < 0 && moved < 1) return UptimeInstant(std::chrono::nanoseconds(1));
  return UptimeInstant(std::chrono::nanoseconds(moved));
}

}  // namespace trd::agent::shared
