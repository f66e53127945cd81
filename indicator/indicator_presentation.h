// What the pill shows for a status of the daemon: a line per viewer (at most
// three) with the time since that viewer connected, a line counting the ones
// not listed, the dot's colour and the hint under Stop; and when a shown time
// next changes. Pure: the caller passes the current time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/shared/indicator_status.h"
#include "indicator/indicator_strings.h"

namespace trd::indicator {

using WallTime = std::chrono::system_clock::time_point;

enum class PillDot { viewing, controlling };

struct PillLine {
  std::string text;
  std::optional<std::string> elapsed;  // none when the session has no start time
  // The viewer's name within `text` (bytes): in a column too narrow for the line it is the
  // name that is cut, never the words that say what the viewer does.
  size_t nameAt = 0;
  size_t nameSize = 0;
  friend bool operator==(const PillLine&, const PillLine&) = default;
};

struct PillContent {
  std::vector<PillLine> lines;  // at most IndicatorLimits::maxLines
  std::optional<std::string> more;
  PillDot dot = PillDot::viewing;
  std::string stopHint;  // empty when there are no lines
  bool isVisible() const { return !lines.empty(); }
  friend bool operator==(const PillContent&, const PillContent&) = default;
};

namespace IndicatorPresentation {

// Added to each computed tick, so the refresh lands just after the second turns.
inline constexpr std::chrono::milliseconds tickMargin{10};

PillContent pill(const agent::shared::IndicatorStatus& status, WallTime now,
                 const IndicatorStrings& strings);
// The first instant after `now` at which a shown elapsed time changes; none
// when no shown session has a start time.
std::optional<WallTime> nextTick(const agent::shared::IndicatorStatus& status, WallTime now);
// "m:ss" under an hour, "h:mm:ss" from an hour on; a start in the future is 0:00.
std::string elapsed(WallTime from, WallTime to);
// The name as shown: white space runs folded to one space and trimmed,
// invisible and unassigned characters removed, the unnamed-viewer text for an
// empty result, and at most 48 characters (47 and an ellipsis).
std::string displayName(std::string_view name, const IndicatorStrings& strings);
// The Stop button's title.
std::string stopLabel();

}  // namespace IndicatorPresentation

}  // namespace trd::indicator
