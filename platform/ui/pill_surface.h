// The toolkit's side of the pill: a borderless panel that never takes the
// keyboard focus, with a dot, a column of text lines and a hint, and a Stop
// button. It draws what it is given and moves where it is told; the decisions
// (when to show, where to sit) are its owner's. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"
#include "platform/ui/system_event.h"

namespace trd::platform::ui {

struct PanelLine {
  std::string text;
  std::optional<std::string> elapsed;
  // The part of `text` (bytes) that is cut with an ellipsis when the line doesn't fit; the
  // rest stays whole. None (0, 0): the line's end is cut.
  size_t cutAt = 0;
  size_t cutSize = 0;
  friend bool operator==(const PanelLine&, const PanelLine&) = default;
};

struct PanelContent {
  std::vector<PanelLine> lines;
  std::optional<std::string> more;
  bool controlling = false;  // red dot; green otherwise
  std::string hint;
  friend bool operator==(const PanelContent&, const PanelContent&) = default;
};

// Where a viewer's event happened, as the panel sees it.
struct PanelEventPlace {
  bool inPanel = false;  // delivered to one of the panel's windows
  Point windowLocation;  // relative to the panel's lower-left corner
  Point screenLocation;
};

class PillSurface {
 public:
  virtual ~PillSurface() = default;

  virtual bool built() const = 0;
  // Makes the panel and its views; `stopTitle` is the button's title.
  virtual void build(const std::string& stopTitle) = 0;
  virtual void fill(const PanelContent& content) = 0;
  // The size that fits the content, laid out now.
  virtual Size fittingSize() = 0;
  virtual Rect frame() const = 0;
  virtual void setContentSize(Size size) = 0;
  virtual void setFrameOrigin(Point origin) = 0;
  // Shows the panel above every other window; it stays on top while shown.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool visible() const = 0;
  // True when a press at `windowPoint` lands on the panel but not on Stop.
  virtual bool isHandle(Point windowPoint) const = 0;
  virtual PanelEventPlace place(const SystemEvent& event) const = 0;
  // While the person drags the panel by its background.
  virtual bool locallyGrabbed() const = 0;

  // Called when Stop is clicked, and when the person lets go of the panel
  // after dragging it.
  std::function<void()> onStop = [] {};
  std::function<void()> onDragEnded = [] {};
};

// The displays, the main one first, and which side of the screen the Dock
// setting names.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual std::vector<Screen> screens() const = 0;
  virtual std::string dockSide() const = 0;
};

}  // namespace trd::platform::ui
