#include "platform/ui/screen_coordinates.h"

#include <gdk/gdk.h>

#include <cmath>

namespace trd::platform::ui {

ScreenCoordinates ScreenCoordinates::Current() {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
  if (!monitor && display && gdk_display_get_n_monitors(display) > 0) {
    monitor = gdk_display_get_monitor(display, 0);
  }
  if (!monitor) return ScreenCoordinates(XRect{});
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  return ScreenCoordinates(XRect{g.x, g.y, g.width, g.height});
}

Rect ScreenCoordinates::FromX(const XRect& r) const {
  return Rect{static_cast<double>(r.x - main_.x), bottom() - (r.y + r.height),
              static_cast<double>(r.width), static_cast<double>(r.height)};
}

XRect ScreenCoordinates::ToX(const Rect& r) const {
  const int width = static_cast<int>(std::lround(r.width));
  const int height = static_cast<int>(std::lround(r.height));
  return XRect{static_cast<int>(std::lround(r.x)) + main_.x,
               static_cast<int>(std::lround(bottom() - r.y)) - height, width, height};
}

Point ScreenCoordinates::FromX(double x, double y) const {
  return Point{x - main_.x, bottom() - y};
}

}  // namespace trd::platform::ui
