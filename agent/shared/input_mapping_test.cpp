#include "agent/shared/input_mapping.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

TEST(PointerMappingTest, MapsOntoTheRectangle) {
  struct Case {
    std::uint32_t x, y;
    ScreenRect rect;
    ScreenPoint expected;
  };
  const Case cases[] = {
      {0, 0, {0, 0, 1920, 1080}, {0, 0}},
      {65535, 65535, {0, 0, 1920, 1080}, {1919, 1079}},
      {70000, 0, {0, 0, 1920, 1080}, {1919, 0}},
      {32768, 0, {0, 0, 1920, 1080}, {32768.0 / 65535.0 * 1919.0, 0}},
      {65535, 0, {-1440, 0, 1440, 900}, {-1, 0}},
      {40000, 40000, {100, 50, 0, 1}, {100, 50}},
      {40000, 40000, {100, 50, 0.5, -3}, {100, 50}},
  };
  for (const Case& c : cases) {
    const ScreenPoint p = PointerMapping::point(c.x, c.y, c.rect);
    EXPECT_DOUBLE_EQ(p.x, c.expected.x) << c.x;
    EXPECT_DOUBLE_EQ(p.y, c.expected.y) << c.y;
  }
  EXPECT_NEAR(PointerMapping::point(32768, 0, {0, 0, 1920, 1080}).x, 959.51, 0.01);
}

TEST(WheelMappingTest, ScrollsFortyPixelsPerNotchAndKeepsRests) {
  struct Call {
    std::int32_t dx, dy;
    ScrollDelta expected;
    std::int64_t vertical_rest, horizontal_rest;
  };
  struct Scenario {
    const char* name;
    std::vector<Call> calls;
  };
  const Scenario scenarios[] = {
      {"one notch down", {{0, 120, {40, 0}, 0, 0}}},
      {"one notch up", {{0, -120, {-40, 0}, 0, 0}}},
      {"horizontal is inverted", {{120, 0, {0, -40}, 0, 0}, {-120, 0, {0, 40}, 0, 0}}},
      {"small deltas add up", {{0, 1, {0, 0}, 40, 0}, {0, 1, {0, 0}, 80, 0}, {0, 1, {1, 0}, 0, 0}}},
      {"rests cancel", {{0, -1, {0, 0}, -40, 0}, {0, 1, {0, 0}, 0, 0}}},
      {"rest keeps its sign", {{0, 4, {1, 0}, 40, 0}, {0, -5, {-1, 0}, -40, 0}}},
      {"largest deltas", {{1200, -1200, {-400, -400}, 0, 0}}},
      {"horizontal rest", {{1, 0, {0, 0}, 0, -40}, {2, 0, {0, -1}, 0, 0}}},
  };
  for (const Scenario& s : scenarios) {
    WheelMapping wheel;
    for (const Call& call : s.calls) {
      EXPECT_EQ(wheel.scroll(call.dx, call.dy), call.expected) << s.name;
      EXPECT_EQ(wheel.verticalRest(), call.vertical_rest) << s.name;
      EXPECT_EQ(wheel.horizontalRest(), call.horizontal_rest) << s.name;
    }
  }
}

TEST(TextPlanTest, SplitsTextIntoSteps) {
  const auto u = [](std::string s) { return TextStep::unicode(std::move(s)); };
  const TextStep ret = TextStep::returnKey();
  const TextStep tab = TextStep::tabKey();
  struct Case {
    std::string text;
    std::vector<TextStep> expected;
  };
  const Case cases[] = {
      {"", {}},
      {"a\r\nb", {u("a"), ret, u("b")}},
      {"\n\r", {ret, ret}},
      {"\r\r\n", {ret, ret}},
      {"\r\n\n", {ret, ret}},
      {"a\tb", {u("a"), tab, u("b")}},
      {"x\x08y\x1B\x7F", {u("x"), u("y")}},
      {"\xC2\x85\xC2\x9F\xC2\xA0", {u("\xC2\xA0")}},  // C1 controls dropped, NBSP kept
      {"\xE2\x80\x8B", {u("\xE2\x80\x8B")}},          // U+200B is a format character
      {"e\xCC\x81", {u("e"), u("\xCC\x81")}},         // combining mark is its own step
      {"\xF0\x9F\x98\x80!", {u("\xF0\x9F\x98\x80"), u("!")}},
      {std::string("a\0b", 3), {u("a"), u("b")}},
      {"\xFF"
       "a\xE2\x82",
       {u("\xEF\xBF\xBD"), u("a"), u("\xEF\xBF\xBD")}},
      {"\xED\xA0\x80", {u("\xEF\xBF\xBD"), u("\xEF\xBF\xBD"), u("\xEF\xBF\xBD")}},  // no surrogates
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextPlan::steps(c.text), c.expected) << ::testing::PrintToString(c.text);
  }
  EXPECT_NE(SyntheticInputMarker::value, 0);
}

}  // namespace
}  // namespace trd::agent::shared
