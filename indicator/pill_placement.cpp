#include "indicator/pill_placement.h"

#include <algorithm>

namespace trd::indicator {

namespace {

double IntersectionArea(const Rect& a, const Rect& b) {
  const double w = std::min(a.maxX(), b.maxX()) - std::max(a.minX(), b.minX());
  const double h = std::min(a.maxY(), b.maxY()) - std::max(a.minY(), b.minY());
  return w > 0 && h > 0 ? w * h : 0;
}

double SquaredDistance(const Rect& r, const Rect& f) {
  const double dx = std::max({f.minX() - r.maxX(), r.minX() - f.maxX(), 0.0});
  const double dy = std::max({f.minY() - r.maxY(), r.minY() - f.maxY(), 0.0});
  return dx * dx + dy * dy;
}

}  // namespace

Rect PillPlacement::within(const Rect& r, const Rect& b) {
  const double x = std::max(b.minX(), std::min(b.maxX() - r.width, r.minX()));
  const double y = std::min(b.maxY() - r.height, std::max(r.minY(), b.minY()));
  return Rect{x, y, r.width, r.height};
}

std::optional<PillDisplay> PillPlacement::display(const Rect& r,
                                                  const std::vector<PillDisplay>& among) {
  if (among.empty()) return std::nullopt;
  size_t best = 0;
  for (size_t i = 1; i < among.size(); ++i) {
    if (IntersectionArea(r, among[i].frame) > IntersectionArea(r, among[best].frame)) best = i;
  }
  if (IntersectionArea(r, among[best].frame) <= 0) {
    best = 0;
    for (size_t i = 1; i < among.size(); ++i) {
      if (SquaredDistance(r, among[i].frame) < SquaredDistance(r, among[best].frame)) best = i;
    }
  }
  return among[best];
}

std::optional<Rect> PillPlacement::held(const Rect& r, const std::vector<PillDisplay>& on) {
  const auto d = display(r, on);
  if (!d) return std::nullopt;
  return within(r, d->visibleFrame);
}

std::optional<Rect> PillPlacement::heldOnMain(const Rect& r, const std::vector<PillDisplay>& on) {
  if (on.empty()) return std::nullopt;
  return within(r, on.front().visibleFrame);
}

ViewerPillMove ViewerPillMoves::of(platform::ui::SystemEventType type, bool onHandle, bool moving) {
  using platform::ui::SystemEventType;
  switch (type) {
    case SystemEventType::leftMouseDown:
      if (onHandle) return ViewerPillMove::start;
      return moving ? ViewerPillMove::end : ViewerPillMove::none;
    case SystemEventType::leftMouseDragged:
      return moving ? ViewerPillMove::move : ViewerPillMove::none;
    case SystemEventType::leftMouseUp:
      return moving ? ViewerPillMove::end : ViewerPillMove::none;
    default:
      return ViewerPillMove::none;
  }
}

}  // namespace trd::indicator
