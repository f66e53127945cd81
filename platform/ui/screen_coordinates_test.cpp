#include "platform/ui/screen_coordinates.h"

#include <gtest/gtest.h>

namespace trd::platform::ui {
namespace {

TEST(ScreenCoordinates, FlipsAroundTheMainDisplaysLowerLeftCorner) {
  // The main display at the right of a taller one, as X11 places them.
  const ScreenCoordinates c(XRect{1280, 0, 1280, 800});
  const std::pair<XRect, Rect> cases[] = {
      {{1280, 0, 1280, 800}, {0, 0, 1280, 800}},        // the main display itself
      {{0, 0, 1280, 1024}, {-1280, -224, 1280, 1024}},  // the second one, lower
      {{1600, 600, 300, 70}, {320, 130, 300, 70}},      // a panel 130 above the bottom
  };
  for (const auto& [x, panel] : cases) {
    EXPECT_EQ(c.FromX(x), panel);
    EXPECT_EQ(c.ToX(panel), x);
  }
  EXPECT_EQ(c.FromX(1280, 800), (Point{0, 0}));
  EXPECT_EQ(c.FromX(1300, 0), (Point{20, 800}));
}

}  // namespace
}  // namespace trd::platform::ui
