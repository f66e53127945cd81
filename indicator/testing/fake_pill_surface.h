// Test support: a pill surface without a display. It records what it is told
// and sizes its content by a simple rule, so the pill's decisions can be
// checked without a toolkit.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/pill_surface.h"

namespace trd::indicator::testing {

class FakePillSurface final : public platform::ui::PillSurface {
 public:
  using Point = platform::ui::Point;
  using Rect = platform::ui::Rect;
  using Size = platform::ui::Size;

  bool built() const override { return builds > 0; }
  void build(const std::string& title) override {
    ++builds;
    stopTitle = title;
  }
  void fill(const platform::ui::PanelContent& c) override { content = c; }
  // 300 wide, 20 high per text line plus the hint.
  Size fittingSize() override {
    const size_t rows = content.lines.size() + (content.more ? 1 : 0) + 1;
    return Size{300, 20.0 * static_cast<double>(rows)};
  }
  Rect frame() const override { return rect; }
  void setContentSize(Size size) override {
    // Like a window resized from its top-left corner.
    rect = Rect{rect.x, rect.maxY() - size.height, size.width, size.height};
  }
  void setFrameOrigin(Point origin) override {
    rect.x = origin.x;
    rect.y = origin.y;
    moves.push_back(origin);
  }
  void orderFront() override {
    shown = true;
    ++fronts;
  }
  void orderOut() override { shown = false; }
  bool visible() const override { return shown; }
  // Stop covers the right 60 points.
  bool isHandle(Point p) const override {
    return p.x >= 0 && p.y >= 0 && p.x < rect.width - 60 && p.y < rect.height;
  }
  platform::ui::PanelEventPlace place(const platform::ui::SystemEvent& e) const override {
    return {e.window == kPanelWindow,
            Point{e.screenLocation.x - rect.x, e.screenLocation.y - rect.y}, e.screenLocation};
  }
  bool locallyGrabbed() const override { return grabbed; }

  static constexpr uint32_t kPanelWindow = 42;

  int builds = 0;
  std::string stopTitle;
  platform::ui::PanelContent content;
  Rect rect{0, 0, 1, 1};
  std::vector<Point> moves;
  bool shown = false;
  int fronts = 0;
  bool grabbed = false;
};

class FakeScreens final : public platform::ui::ScreenSource {
 public:
  std::vector<platform::ui::Screen> screens() const override { return list; }
  std::string dockSide() const override { return dock; }
  std::vector<platform::ui::Screen> list;
  std::string dock = "bottom";
};

}  // namespace trd::indicator::testing
