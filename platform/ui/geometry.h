// Points, sizes and rectangles of the panel's screen coordinates: the origin at
// the lower-left corner of the main display, y growing upwards, and a
// rectangle's origin at its lower-left corner. X11 counts from the top-left;
// screen_coordinates.h is the one place that turns one into the other.
#pragma once

namespace trd::platform::ui {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Size {
  double width = 0;
  double height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  double midX() const { return x + width * 0.5; }
  double midY() const { return y + height * 0.5; }
  Point origin() const { return {x, y}; }
  Size size() const { return {width, height}; }
  bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// One display: its whole rectangle and the part left visible by the desktop's
// own panels (the work area), in the coordinates above.
struct Screen {
  Rect frame;
  Rect visibleFrame;
  friend bool operator==(const Screen&, const Screen&) = default;
};

}  // namespace trd::platform::ui
