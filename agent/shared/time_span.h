// Uptime instants and time spans: the units of every deadline, wait and limit of
// the agent and the indicator.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <limits>

namespace trd::agent::shared {

// A signed span of attosecond resolution. Limits are whole multiples of 0.1 s and
// are compared and doubled by callers, so they are kept exact rather than rounded
// to a floating-point count of seconds.
class TimeSpan {
 public:
  static constexpr __int128 kAttosecondsPerSecond = 1'000'000'000'000'000'000;
  static constexpr __int128 kAttosecondsPerNanosecond = 1'000'000'000;

  constexpr TimeSpan() = default;

  static constexpr TimeSpan Attoseconds(__int128 attoseconds) {
    TimeSpan span;
    span.attoseconds_ = attoseconds;
    return span;
  }
  static constexpr TimeSpan Nanoseconds(int64_t ns) {
    return Attoseconds(static_cast<__int128>(ns) * kAttosecondsPerNanosecond);
  }
  static constexpr TimeSpan Microseconds(int64_t us) {
    return Attoseconds(static_cast<__int128>(us) * 1'000'000'000'000);
  }
  static constexpr TimeSpan Milliseconds(int64_t ms) {
    return Attoseconds(static_cast<__int128>(ms) * 1'000'000'000'000'000);
  }
  static constexpr TimeSpan Seconds(int64_t s) {
    return Attoseconds(static_cast<__int128>(s) * kAttosecondsPerSecond);
  }
  // Tenths of a second, the grain of the shared limits.
  static constexpr TimeSpan Deciseconds(int64_t ds) {
    return Attoseconds(static_cast<__int128>(ds) * (kAttosecondsPerSecond / 10));
  }
  template <class Rep, class Period>
  static constexpr TimeSpan FromChrono(std::chrono::duration<Rep, Period> d) {
    return Nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }

  constexpr __int128 attoseconds() const { return attoseconds_; }

  // Whole nanoseconds, truncated toward zero, saturating at the 64-bit limits.
  constexpr int64_t nanoseconds() const {
    const __int128 ns = attoseconds_ / kAttosecondsPerNanosecond;  // truncates toward 0
    if (ns > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (ns < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ns);
  }
  constexpr std::chrono::nanoseconds ToChrono() const {
    return std::chrono::nanoseconds(nanoseconds());
  }
  // Seconds as a floating-point value, for log texts only.
  constexpr double seconds() const {
    return static_cast<double>(attoseconds_) / static_cast<double>(kAttosecondsPerSecond);
  }

  constexpr bool IsPositive() const { return attoseconds_ > 0; }
  constexpr bool IsNegative() const { return attoseconds_ < 0; }

  friend constexpr TimeSpan operator+(TimeSpan a, TimeSpan b) {
    return Attoseconds(a.attoseconds_ + b.attoseconds_);
  }
  friend constexpr TimeSpan operator-(TimeSpan a, TimeSpan b) {
    return Attoseconds(a.attoseconds_ - b.attoseconds_);
  }
  friend constexpr TimeSpan operator*(TimeSpan a, int64_t k) {
    return Attoseconds(a.attoseconds_ * k);
  }
  friend constexpr bool operator==(TimeSpan a, TimeSpan b) = default;
  friend constexpr std::strong_ordering operator<=>(TimeSpan a, TimeSpan b) {
    return a.attoseconds_ <=> b.attoseconds_;
  }

 private:
  __int128 attoseconds_ = 0;
};

// An instant of the uptime clock (CLOCK_MONOTONIC): nanoseconds since boot.
struct UptimeInstant {
  uint64_t ns = 0;

  // The span from `since` to this instant; zero when `since` is not earlier,
  // capped at the largest signed 64-bit count of nanoseconds.
  constexpr TimeSpan duration(UptimeInstant since) const {
    if (since.ns >= ns) return TimeSpan();
    const uint64_t diff = ns - since.ns;
    const uint64_t cap = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return TimeSpan::Nanoseconds(static_cast<int64_t>(diff > cap ? cap : diff));
  }

  // This instant moved by `d` in whole nanoseconds. Moving past the end of the
  // clock gives the last instant ("never"); moving back past its start gives 1 ns,
  // since 0 is no instant a deadline can name.
  constexpr UptimeInstant adding(TimeSpan d) const {
    const int64_t delta = d.nanoseconds();
    if (delta >= 0) {
      const uint64_t u = static_cast<uint64_t>(delta);
      if (u > std::numeric_limits<uint64_t>::max() - ns)
        return {std::numeric_limits<uint64_t>::max()};
      return {ns + u};
    }
    const uint64_t back = static_cast<uint64_t>(-(delta + 1)) + 1;
    if (back >= ns) return {1};
    return {ns - back};
  }

  friend constexpr bool operator==(UptimeInstant, UptimeInstant) = default;
  friend constexpr auto operator<=>(UptimeInstant, UptimeInstant) = default;
};

}  // namespace trd::agent::shared
