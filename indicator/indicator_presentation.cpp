#include "indicator/indicator_presentation.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "indicator/grapheme_clusters.h"
#include "ipc/shared_limits.h"

namespace trd::indicator {

namespace {

using agent::shared::IndicatorStatus;
using agent::shared::ViewerAccess;
using agent::shared::ViewerSession;
using trd::ipc::IndicatorLimits;

constexpr __int128 kNanosPerSecond = 1'000'000'000;

// The nanoseconds from `from` to `to`, without overflow at the clock's ends.
__int128 NanosBetween(WallTime from, WallTime to) {
  using std::chrono::nanoseconds;
  return static_cast<__int128>(
             std::chrono::duration_cast<nanoseconds>(to.time_since_epoch()).count()) -
         std::chrono::duration_cast<nanoseconds>(from.time_since_epoch()).count();
}

// The general categories removed from names: control, format, line and
// paragraph separators, private use, unassigned, surrogates.
bool Dropped(UChar32 c) {
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

size_t ShownCount(const IndicatorStatus& status) {
  return std::min(status.sessions.size(), static_cast<size_t>(IndicatorLimits::maxLines));
}

}  // namespace

PillContent IndicatorPresentation::pill(const IndicatorStatus& status, WallTime now,
                                        const IndicatorStrings& strings) {
  PillContent content;
  const size_t shown = ShownCount(status);
  for (size_t i = 0; i < shown; ++i) {
    const ViewerSession& s = status.sessions[i];
    const std::string name = displayName(s.displayName(), strings);
    const bool controls = s.access() == ViewerAccess::control;
    PillLine line{controls ? strings.pillViewerControlling(name) : strings.pillViewerViewing(name),
                  std::nullopt, strings.pillViewerNameAt(controls), name.size()};
    if (s.startedAt()) line.elapsed = elapsed(*s.startedAt(), now);
    content.lines.push_back(std::move(line));
  }
  const bool controlling =
      std::any_of(status.sessions.begin(), status.sessions.end(),
                  [](const ViewerSession& s) { return s.access() == ViewerAccess::control; });
  content.dot = controlling ? PillDot::controlling : PillDot::viewing;
  if (status.sessions.size() > shown) {
    content.more = strings.pillMore(static_cast<int64_t>(status.sessions.size() - shown));
  }
  if (!content.lines.empty()) {
    const int64_t minutes =
        std::chrono::duration_cast<std::chrono::seconds>(IndicatorLimits::stopBlock).count() / 60;
    content.stopHint = strings.pillStopHint(minutes);
  }
  return content;
}

std::optional<WallTime> IndicatorPresentation::nextTick(const IndicatorStatus& status,
                                                        WallTime now) {
  std::optional<WallTime> earliest;
  const size_t shown = ShownCount(status);
  for (size_t i = 0; i < shown; ++i) {
    const auto& start = status.sessions[i].startedAt();
    if (!start) continue;
    // The start plus the whole seconds elapsed (rounded down) plus one: the
    // next turn of the second, measured from now so the sum stays in range.
    const __int128 since = NanosBetween(*start, now);
    __int128 into = since % kNanosPerSecond;
    if (into < 0) into += kNanosPerSecond;
    const auto candidate =
        now + std::chrono::nanoseconds(static_cast<int64_t>(kNanosPerSecond - into)) + tickMargin;
    if (!earliest || candidate < *earliest) earliest = candidate;
  }
  return earliest;
}

std::string IndicatorPresentation::elapsed(WallTime from, WallTime to) {
  const __int128 whole = NanosBetween(from, to) / kNanosPerSecond;  // toward zero
  const int64_t s = whole < 0 ? 0 : static_cast<int64_t>(whole);
  if (s >= 3600) {
    const int64_t hours = s / 3600;
    return fmt::format("{}:{:02}:{:02}", hours, (s - hours * 3600) / 60, s % 60);
  }
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string IndicatorPresentation::displayName(std::string_view name,
                                               const IndicatorStrings& strings) {
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  icu::UnicodeString shown;
  bool pendingSpace = false;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    const UChar32 c = text.char32At(i);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) || u_charType(c) == U_SPACE_SEPARATOR) {
      if (!shown.isEmpty()) pendingSpace = true;
      continue;
    }
    if (Dropped(c)) continue;
    if (pendingSpace) shown.append(static_cast<UChar>(u' '));
    shown.append(c);
    pendingSpace = false;
  }
  std::string out;
  shown.toUTF8String(out);
  if (out.empty()) return strings.unnamedViewer();
  if (GraphemeClusterCount(out) > IndicatorLimits::maxNameLength) {
    return FirstGraphemeClusters(out, IndicatorLimits::maxNameLength - 1) + "\u2026";
  }
  return out;
}

std::string IndicatorPresentation::stopLabel() { return IndicatorStrings::current().pillStop(); }

}  // namespace trd::indicator
