#include "indicator/pill_controller.h"

#include <gtest/gtest.h>

#include "indicator/testing/fake_pill_surface.h"

namespace trd::indicator {
namespace {

using platform::ui::Screen;
using platform::ui::SystemEvent;
using platform::ui::SystemEventType;
using testing::FakePillSurface;
using testing::FakeScreens;

PillContent Content(size_t lines, PillDot dot = PillDot::viewing) {
  PillContent c;
  for (size_t i = 0; i < lines; ++i) c.lines.push_back({"Viewer " + std::to_string(i), "0:01"});
  c.dot = dot;
  c.stopHint = lines ? "hint" : "";
  return c;
}

struct PillControllerTest : ::testing::Test {
  void SetUp() override {
    // The main display, and a second one to its right.
    screens->list = {Screen{{0, 0, 1000, 800}, {0, 0, 1000, 775}},
                     Screen{{1000, 0, 800, 600}, {1000, 0, 800, 600}}};
  }
  SystemEvent Viewer(SystemEventType type, double x, double y, uint32_t window = 0) {
    return SystemEvent{type, "Virtual core XTEST pointer", window, {x, y}};
  }

  std::shared_ptr<FakePillSurface> surface = std::make_shared<FakePillSurface>();
  std::shared_ptr<FakeScreens> screens = std::make_shared<FakeScreens>();
  PillController pill{surface, screens};
};

TEST_F(PillControllerTest, DefaultPositionFollowsTheDock) {
  struct Case {
    Rect visible;
    std::string dock;
    double y;
  };
  const Case cases[] = {
      {{0, 70, 1000, 705}, "bottom", 90},  // a Dock at the bottom: 20 above it
      {{0, 0, 1000, 775}, "bottom", 130},  // a hidden Dock at the bottom
      {{0, 0, 1000, 775}, "left", 40},    {{80, 0, 920, 775}, "right", 40},
      {{0, 0, 1000, 775}, "top?", 40},
  };
  for (const Case& c : cases) {
    screens->list[0].visibleFrame = c.visible;
    screens->dock = c.dock;
    pill.show(Content(0));
    pill.show(Content(1));
    EXPECT_EQ(surface->rect, (Rect{350, c.y, 300, 40})) << c.dock;  // centred on the whole width
  }
  EXPECT_EQ(surface->builds, 1);
  EXPECT_EQ(surface->stopTitle, "Stop");
}

TEST_F(PillControllerTest, LaterContentsKeepTheCornerAndHoldInADisplay) {
  pill.show(Content(1));
  EXPECT_TRUE(pill.panelVisible());
  EXPECT_EQ(surface->rect, (Rect{350, 130, 300, 40}));
  // The person dropped it partly off the right display: a new size keeps the
  // lower-left corner, then the pill is held inside that display.
  surface->rect = Rect{1600, 100, 300, 40};
  pill.show(Content(3, PillDot::controlling));
  EXPECT_EQ(surface->rect, (Rect{1500, 100, 300, 80}));
  EXPECT_TRUE(surface->content.controlling);
  EXPECT_EQ(surface->content.lines.size(), 3u);

  // During the person's own drag the size changes but nothing is clamped,
  // until the drag ends.
  surface->grabbed = true;
  surface->rect = Rect{1700, 100, 300, 80};
  pill.show(Content(2));
  EXPECT_EQ(surface->rect, (Rect{1700, 100, 300, 60}));
  surface->grabbed = false;
  surface->onDragEnded();
  EXPECT_EQ(surface->rect, (Rect{1500, 100, 300, 60}));

  // Hidden, then shown again: at the default position, not where it was.
  pill.show(Content(0));
  EXPECT_FALSE(pill.panelVisible());
  pill.show(Content(1));
  EXPECT_EQ(surface->rect, (Rect{350, 130, 300, 40}));
}

TEST_F(PillControllerTest, NoScreensLeaveThePanelWhereItIs) {
  screens->list.clear();
  surface->rect = Rect{5, 6, 1, 1};
  pill.show(Content(1));
  // Only resized (from its top, as a window is); never moved.
  EXPECT_EQ(surface->rect, (Rect{5, -33, 300, 40}));
  EXPECT_TRUE(surface->moves.empty());
  pill.show(Content(2));
  EXPECT_EQ(surface->rect.origin(), (Point{5, -33}));
}

TEST_F(PillControllerTest, AViewerDragsByTheHandleWithinTheMainDisplay) {
  const uint32_t panel = FakePillSurface::kPanelWindow;
  pill.show(Content(1));  // at (350, 130), 300 x 40
  // Grab 10 points in, drag over the second display: the pill stops at the
  // main display's edge.
  pill.viewerInput(Viewer(SystemEventType::leftMouseDown, 360, 140, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{350, 130}));
  pill.viewerInput(Viewer(SystemEventType::leftMouseDragged, 460, 240, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{450, 230}));
  pill.viewerInput(Viewer(SystemEventType::leftMouseDragged, 1500, 300, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{700, 290}));
  pill.viewerInput(Viewer(SystemEventType::leftMouseUp, 1500, 300, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{700, 290}));
  // Released: further drags move nothing.
  pill.viewerInput(Viewer(SystemEventType::leftMouseDragged, 10, 10, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{700, 290}));

  // A press on Stop with no drag in progress does nothing at all; during a
  // drag it only ends the drag.
  const size_t moves = surface->moves.size();
  pill.viewerInput(Viewer(SystemEventType::leftMouseDown, 990, 300, panel));
  pill.viewerInput(Viewer(SystemEventType::leftMouseUp, 990, 300, panel));
  EXPECT_EQ(surface->moves.size(), moves);
  pill.viewerInput(Viewer(SystemEventType::leftMouseDown, 710, 300, panel));
  pill.viewerInput(Viewer(SystemEventType::leftMouseDown, 990, 300, panel));  // ends it
  pill.viewerInput(Viewer(SystemEventType::leftMouseDragged, 100, 100, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{700, 290}));

  // A press outside the panel's windows is no grab.
  pill.viewerInput(Viewer(SystemEventType::leftMouseDown, 710, 300, 0));
  pill.viewerInput(Viewer(SystemEventType::leftMouseDragged, 100, 100, 0));
  EXPECT_EQ(surface->rect.origin(), (Point{700, 290}));

  // Hiding the pill ends a viewer's drag.
  pill.viewerInput(Viewer(SystemEventType::leftMouseDown, 710, 300, panel));
  pill.show(Content(0));
  pill.show(Content(1));
  pill.viewerInput(Viewer(SystemEventType::leftMouseDragged, 100, 100, panel));
  EXPECT_EQ(surface->rect.origin(), (Point{350, 130}));
}

TEST_F(PillControllerTest, StopIsPassedOn) {
  int stops = 0;
  pill.onStop = [&] { ++stops; };
  pill.show(Content(1));
  surface->onStop();
  EXPECT_EQ(stops, 1);
}

}  // namespace
}  // namespace trd::indicator
