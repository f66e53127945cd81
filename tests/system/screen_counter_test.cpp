// The screen counter that the viewer tests and the comparison benchmark read back: whatever
// value it holds is what the X server shows, whole, in binary and in Gray code.
#include <xcb/xcb.h>

#include <cstdlib>
#include <set>

#include "tools/harness/viewer_harness.h"

namespace trd::system_test {
namespace {

constexpr int kWidth = 640;
constexpr int kCell = kWidth / 16 / 2;

// The value in the counter's band, read from the middle of each cell (-1 for none).
int64_t ReadBand(xcb_connection_t* c, xcb_window_t root, bool gray) {
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
      xcb_get_image_reply(
          c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 16 * kCell, 2 * kCell, ~0u),
          nullptr),
      &std::free);
  if (!image) return -1;
  const uint8_t* pixels = xcb_get_image_data(image.get());
  return CounterValue(
      [&](int bit, int row) {
        return pixels[((row * kCell + kCell / 2) * 16 * kCell + bit * kCell + kCell / 2) * 4 + 1];
      },
      gray);
}

class ScreenCounterTest : public ::testing::TestWithParam<bool> {};

TEST_P(ScreenCounterTest, AGrabWhileTheCounterHoldsAValueShowsThatValue) {
  const bool gray = GetParam();
  const auto xvfb = platform::screen::testing::XvfbServer::Start(kWidth, 480);
  ASSERT_NE(xvfb, nullptr);
  xcb_connection_t* c = xcb_connect(xvfb->display().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  ScreenCounter counter(xvfb->display(), kWidth, std::chrono::milliseconds(20), gray);
  // Each value is checked only where the counter held it from before the grab until after:
  // it was drawn already (the time of its drawing is kept once the server has drawn it) and
  // the next value had not been taken up, so its drawing had not begun.
  std::set<uint32_t> checked;
  EXPECT_TRUE(base::testing::WaitUntil(
      [&] {
        const uint32_t held = counter.Value();
        if (!counter.DrawnAt(held)) return false;
        const int64_t shown = ReadBand(c, root, gray);
        if (counter.Value() != held) return false;
        EXPECT_EQ(shown, held);
        checked.insert(held);
        // Every bit of the low four goes both ways in these values.
        return checked.size() >= 40;
      },
      base::testing::kGenerous, std::chrono::milliseconds(3)));
  xcb_disconnect(c);
}

INSTANTIATE_TEST_SUITE_P(BinaryAndGray, ScreenCounterTest, ::testing::Bool());

}  // namespace
}  // namespace trd::system_test
