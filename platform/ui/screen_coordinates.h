// The one place where X11's coordinates (origin at the top-left of the root
// window, y growing downwards) become the panel's (origin at the main display's
// lower-left corner, y growing upwards) and back.
#pragma once

#include "platform/ui/geometry.h"

namespace trd::platform::ui {

// A rectangle in X11's coordinates: (x, y) is its top-left corner.
struct XRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const XRect&, const XRect&) = default;
};

class ScreenCoordinates {
 public:
  // `mainDisplay` is the main display's rectangle in X11's coordinates.
  explicit ScreenCoordinates(XRect mainDisplay) : main_(mainDisplay) {}
  // From the toolkit's current main display (the primary monitor, else the first).
  static ScreenCoordinates Current();

  Rect FromX(const XRect& r) const;
  XRect ToX(const Rect& r) const;
  Point FromX(double x, double y) const;

 private:
  double bottom() const { return static_cast<double>(main_.y) + main_.height; }
  XRect main_;
};

}  // namespace trd::platform::ui
