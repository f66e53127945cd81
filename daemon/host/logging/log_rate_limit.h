// Lets entries of one kind through at most once per interval, so that a flood of like events
// (a local user's connections refused one after another, a remote peer's refused messages)
// can't push the log's history out before its rotation. The entries let through are written
// as they stand, with the count of those of their kind held back since the last one written.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "daemon/host/clock.h"

namespace trd::daemon::host::logging {

class LogRateLimit {
 public:
  static constexpr std::chrono::seconds kRefusals{60};

  // Times the interval on the clock's monotonic readings.
  explicit LogRateLimit(std::chrono::steady_clock::duration interval = kRefusals,
                        std::shared_ptr<const IClock> clock = SystemClock::Instance());

  // Whether an entry of `kind` may be written now: none when one of that kind was let through
  // within the interval (this one is counted as held back); otherwise how many of that kind
  // were held back since the last one let through. Any thread.
  std::optional<uint64_t> Take(uint64_t kind);

  // The kind of an entry of event `event_id` told apart by `detail`, for a limit that serves
  // several events.
  static uint64_t Kind(int event_id, uint64_t detail) {
    return (static_cast<uint64_t>(event_id) << 40) ^ detail;
  }
  // The kind of an entry told apart by a text of a small fixed set.
  static uint64_t Kind(int event_id, std::string_view detail);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point last;
    uint64_t held_back = 0;
  };

  const std::chrono::steady_clock::duration interval_;
  const std::shared_ptr<const IClock> clock_;
  std::mutex mutex_;
  std::map<uint64_t, Seen> seen_;
};

}  // namespace trd::daemon::host::logging
