#include "indicator/pill_controller.h"

namespace trd::indicator {

namespace {

platform::ui::PanelContent Panel(const PillContent& content) {
  platform::ui::PanelContent panel;
  for (const PillLine& line : content.lines) {
    panel.lines.push_back({line.text, line.elapsed, line.nameAt, line.nameSize});
  }
  panel.more = content.more;
  panel.controlling = content.dot == PillDot::controlling;
  panel.hint = content.stopHint;
  return panel;
}

}  // namespace

PillController::PillController(std::shared_ptr<platform::ui::PillSurface> surface,
                               std::shared_ptr<const platform::ui::ScreenSource> screens)
    : surface_(std::move(surface)), screens_(std::move(screens)) {
  surface_->onStop = [this] { onStop(); };
  surface_->onDragEnded = [this] {
    if (surface_->built()) holdInDisplay();
  };
}

void PillController::show(const PillContent& content) {
  if (!content.isVisible()) {
    if (surface_->built()) surface_->orderOut();
    positioned_ = false;
    viewerGrab_.reset();
    return;
  }
  if (!surface_->built()) surface_->build(IndicatorPresentation::stopLabel());
  surface_->fill(Panel(content));
  const Point origin = surface_->frame().origin();
  surface_->setContentSize(surface_->fittingSize());
  if (positioned_) {
    // The lower-left corner stays put while the size changes.
    surface_->setFrameOrigin(origin);
    if (!surface_->locallyGrabbed()) holdInDisplay();
  } else {
    place();
    positioned_ = true;
  }
  surface_->orderFront();
}

void PillController::holdInDisplay() {
  const Rect frame = surface_->frame();
  const auto held = PillPlacement::held(frame, displays());
  if (held && held->origin() != frame.origin()) surface_->setFrameOrigin(held->origin());
}

bool PillController::panelVisible() const { return surface_->built() && surface_->visible(); }

std::vector<PillDisplay> PillController::displays() const {
  std::vector<PillDisplay> out;
  for (const platform::ui::Screen& s : screens_->screens())
    out.push_back({s.frame, s.visibleFrame});
  return out;
}

void PillController::place() {
  const std::vector<PillDisplay> ds = displays();
  if (ds.empty()) return;
  const PillDisplay& s = ds.front();
  const double w = surface_->frame().width;
  double y;
  if (s.visibleFrame.minY() - s.frame.minY() > 0) {
    y = s.visibleFrame.minY() + 20;  // above a Dock at the bottom
  } else if (screens_->dockSide() == "bottom") {
    y = s.frame.minY() + 130;  // clear of a hidden Dock at the bottom when it shows
  } else {
    y = s.frame.minY() + 40;
  }
  surface_->setFrameOrigin(Point{s.frame.midX() - w * 0.5, y});
}

bool PillController::isHandle(Point windowPoint) const { return surface_->isHandle(windowPoint); }

void PillController::viewerInput(const platform::ui::SystemEvent& event) {
  if (!surface_->built() || !surface_->visible()) {
    viewerGrab_.reset();
    return;
  }
  const platform::ui::PanelEventPlace at = surface_->place(event);
  const bool onHandle = at.inPanel && isHandle(at.windowLocation);
  Rect proposed;
  switch (ViewerPillMoves::of(event.type, onHandle, viewerGrab_.has_value())) {
    case ViewerPillMove::start:
      viewerGrab_ = at.windowLocation;
      return;
    case ViewerPillMove::move: {
      const Size size = surface_->frame().size();
      proposed = Rect{at.screenLocation.x - viewerGrab_->x, at.screenLocation.y - viewerGrab_->y,
                      size.width, size.height};
      break;
    }
    case ViewerPillMove::end:
      viewerGrab_.reset();
      proposed = surface_->frame();
      break;
    case ViewerPillMove::none:
      return;
  }
  if (const auto r = PillPlacement::heldOnMain(proposed, displays())) {
    surface_->setFrameOrigin(r->origin());
  }
}

}  // namespace trd::indicator
