#include "indicator/pill_placement.h"

#include <gtest/gtest.h>

namespace trd::indicator {
namespace {

using platform::ui::SystemEventType;

// The main display at the origin with a menu bar of 25 and a Dock of 70; a
// second display to its right, a little lower.
const PillDisplay kMain{{0, 0, 1440, 900}, {0, 70, 1440, 805}};
const PillDisplay kRight{{1440, -100, 1920, 1080}, {1440, -100, 1920, 1055}};
const std::vector<PillDisplay> kTwo = {kMain, kRight};

TEST(PillPlacement, Within) {
  const Rect b{0, 0, 100, 100};
  const std::pair<Rect, Rect> cases[] = {
      {{10, 10, 20, 20}, {10, 10, 20, 20}},
      {{-5, 90, 20, 20}, {0, 80, 20, 20}},
      {{95, -30, 20, 20}, {80, 0, 20, 20}},
      {{50, 50, 150, 20}, {0, 50, 150, 20}},     // wider: on the left edge
      {{50, -50, 20, 150}, {50, -50, 20, 150}},  // taller: on the top edge
  };
  for (const auto& [r, expected] : cases) {
    EXPECT_EQ(PillPlacement::within(r, b), expected) << r.x << "," << r.y;
  }
}

TEST(PillPlacement, DisplayAndHold) {
  struct Case {
    Rect pill;
    std::optional<PillDisplay> display;
    std::optional<Rect> held;
  };
  const Case cases[] = {
      // Mostly on the right display: into its visible frame.
      {{1400, 500, 200, 50}, kRight, Rect{1440, 500, 200, 50}},
      // Mostly on the main display, dipping under its Dock.
      {{1300, 30, 200, 50}, kMain, Rect{1240, 70, 200, 50}},
      // Equal areas on both: the earlier display.
      {{1340, 100, 200, 50}, kMain, Rect{1240, 100, 200, 50}},
      // On no display: the nearest, here the right one below the main one.
      {{1500, -400, 100, 50}, kRight, Rect{1500, -100, 100, 50}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PillPlacement::display(c.pill, kTwo), c.display) << c.pill.x << "," << c.pill.y;
    EXPECT_EQ(PillPlacement::held(c.pill, kTwo), c.held) << c.pill.x << "," << c.pill.y;
  }
  // Equally far from two displays of one height: the earlier.
  const PillDisplay a{{0, 0, 100, 100}, {0, 0, 100, 100}};
  const PillDisplay b{{100, 0, 100, 100}, {100, 0, 100, 100}};
  EXPECT_EQ(PillPlacement::display({90, 200, 20, 10}, {a, b}), a);
  EXPECT_EQ(PillPlacement::held({90, 200, 20, 10}, {a, b}), (Rect{80, 90, 20, 10}));
  EXPECT_FALSE(PillPlacement::display({0, 0, 1, 1}, {}));
  EXPECT_FALSE(PillPlacement::held({0, 0, 1, 1}, {}));
  EXPECT_FALSE(PillPlacement::heldOnMain({0, 0, 1, 1}, {}));
  // A viewer's drag onto the second display stops at the main display's edge.
  EXPECT_EQ(PillPlacement::heldOnMain({1700, 500, 200, 50}, kTwo), (Rect{1240, 500, 200, 50}));
}

TEST(ViewerPillMove, Table) {
  using T = SystemEventType;
  using M = ViewerPillMove;
  struct Case {
    T type;
    bool onHandle;
    bool moving;
    M move;
  };
  const Case cases[] = {
      {T::leftMouseDown, true, false, M::start},   {T::leftMouseDown, false, false, M::none},
      {T::leftMouseDown, true, true, M::start},    {T::leftMouseDown, false, true, M::end},
      {T::leftMouseDragged, true, false, M::none}, {T::leftMouseDragged, false, true, M::move},
      {T::leftMouseUp, true, false, M::none},      {T::leftMouseUp, false, true, M::end},
      {T::rightMouseDown, true, true, M::none},    {T::mouseMoved, true, true, M::none},
      {T::keyDown, true, true, M::none},           {T::scrollWheel, false, true, M::none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ViewerPillMoves::of(c.type, c.onHandle, c.moving), c.move)
        << static_cast<int>(c.type) << " " << c.onHandle << " " << c.moving;
  }
}

}  // namespace
}  // namespace trd::indicator
