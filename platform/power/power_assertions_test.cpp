#include "platform/power/power_assertions.h"

#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>

#include "base/test_wait.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::platform::power {
namespace {

using namespace std::chrono_literals;

// The screen saver's state as the server reports it.
uint8_t SaverState(xcb_connection_t* c, xcb_window_t root) {
  auto* reply = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
  uint8_t state = reply ? reply->state : 0xff;
  std::free(reply);
  return state;
}

// How long the server has seen no input, by its own clock.
std::chrono::milliseconds ServerIdle(xcb_connection_t* c, xcb_window_t root) {
  auto* reply = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr);
  const std::chrono::milliseconds idle(reply ? reply->ms_since_user_input : 0);
  std::free(reply);
  return idle;
}

TEST(X11PowerAssertions, HoldsTheScreenSaverOffUntilReleased) {
  auto server = screen::testing::XvfbServer::Start(320, 200);
  ASSERT_NE(server, nullptr);
  xcb_connection_t* c = xcb_connect(server->display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  std::free(
      xcb_screensaver_query_version_reply(c, xcb_screensaver_query_version(c, 1, 1), nullptr));
  // Blank after one idle second.
  xcb_set_screen_saver(c, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_ALLOWED);
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_RESET);
  xcb_flush(c);

  X11PowerAssertions assertions(server->display());
  auto created =
      assertions.CreateWithName(kPreventUserIdleDisplaySleep, kAssertionLevelOn, "capturing");
  ASSERT_TRUE(std::holds_alternative<AssertionId>(created));
  // Once the server's own clock has gone well past its blanking time since the last reset (the
  // hold's own), the screen is still not blanked.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return ServerIdle(c, root) >= 1500ms; },
                                       base::testing::kGenerous, 50ms));
  EXPECT_EQ(SaverState(c, root), XCB_SCREENSAVER_STATE_OFF);

  EXPECT_EQ(assertions.Release(std::get<AssertionId>(created)), kReturnSuccess);
  EXPECT_EQ(assertions.Release(std::get<AssertionId>(created)), kReturnNotFound);
  EXPECT_TRUE(
      base::testing::WaitUntil([&] { return SaverState(c, root) == XCB_SCREENSAVER_STATE_ON; },
                               base::testing::kGenerous, 100ms));
  xcb_disconnect(c);
}

TEST(X11PowerAssertions, RefusesUnknownTypesAndAMissingDisplay) {
  X11PowerAssertions nowhere(":65001");
  EXPECT_EQ(std::get<int32_t>(
                nowhere.CreateWithName(kPreventUserIdleDisplaySleep, kAssertionLevelOn, "x")),
            kReturnNotAttached);
  EXPECT_EQ(std::get<int32_t>(nowhere.CreateWithName("PreventSystemSleep", kAssertionLevelOn, "x")),
            kReturnBadArgument);
}

}  // namespace
}  // namespace trd::platform::power
