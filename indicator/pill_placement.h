// Where the pill sits: pulled back inside the visible area of a display, or of
// the main display for a viewer's drag; and what a viewer's pointer event does
// to a drag. Screen coordinates: the origin at the main display's lower-left
// corner, y growing upwards; a rectangle's origin is its lower-left corner.
#pragma once

#include <optional>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/system_event.h"

namespace trd::indicator {

using platform::ui::Point;
using platform::ui::Rect;
using platform::ui::Size;

struct PillDisplay {
  Rect frame;         // the whole display
  Rect visibleFrame;  // less what the menu bar and the Dock cover
  friend bool operator==(const PillDisplay&, const PillDisplay&) = default;
};

namespace PillPlacement {

// `r` moved into `b`, its size kept. Wider than `b`: its left edge on b's left
// edge; taller: its top edge on b's top edge.
Rect within(const Rect& r, const Rect& b);
// The display that holds most of `r` (the earlier on equal areas), or, when
// `r` lies on none, the nearest one (the earlier on equal distances); none for
// no displays.
std::optional<PillDisplay> display(const Rect& r, const std::vector<PillDisplay>& among);
// `r` moved into the visible frame of its display.
std::optional<Rect> held(const Rect& r, const std::vector<PillDisplay>& on);
// `r` moved into the first (main) display's visible frame.
std::optional<Rect> heldOnMain(const Rect& r, const std::vector<PillDisplay>& on);

}  // namespace PillPlacement

enum class ViewerPillMove { start, move, end, none };

namespace ViewerPillMoves {
ViewerPillMove of(platform::ui::SystemEventType type, bool onHandle, bool moving);
}  // namespace ViewerPillMoves

}  // namespace trd::indicator
