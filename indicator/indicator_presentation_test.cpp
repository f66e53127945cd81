#include "indicator/indicator_presentation.h"

#include <gtest/gtest.h>

namespace trd::indicator {
namespace {

using agent::shared::CloseBlockHolder;
using agent::shared::IndicatorStatus;
using agent::shared::ViewerAccess;
using agent::shared::ViewerSession;
using namespace std::chrono_literals;

const WallTime kNow = WallTime(std::chrono::seconds(1'700'000'000));

ViewerSession Viewer(std::string name, ViewerAccess access = ViewerAccess::view,
                     std::optional<WallTime> started = std::nullopt) {
  return ViewerSession(std::move(name), access, started, false);
}

PillContent Pill(std::vector<ViewerSession> sessions) {
  return IndicatorPresentation::pill(IndicatorStatus(std::move(sessions), CloseBlockHolder::nobody),
                                     kNow, IndicatorStrings::english());
}

TEST(IndicatorPresentation, ElapsedTexts) {
  const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
      {0s, "0:00"},       {999ms, "0:00"},       {65s, "1:05"}, {3599s, "59:59"},
      {3600s, "1:00:00"}, {36061s, "10:01:01"},  {-5s, "0:00"}, {-500ms, "0:00"},
      {600s, "10:00"},    {359999s, "99:59:59"},
  };
  for (const auto& [since, text] : cases) {
    EXPECT_EQ(IndicatorPresentation::elapsed(kNow - since, kNow), text) << since.count();
  }
  // Starts at the clock's ends neither overflow nor go negative.
  EXPECT_EQ(IndicatorPresentation::elapsed(WallTime::max(), kNow), "0:00");
  EXPECT_NE(IndicatorPresentation::elapsed(WallTime::min(), kNow).find(':'), std::string::npos);
}

TEST(IndicatorPresentation, DisplayNames) {
  const IndicatorStrings en = IndicatorStrings::english();
  const std::string forty_eight(48, 'a');
  const std::string forty_seven(47, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {"Ann", "Ann"},
      // Runs of white space fold to one space and vanish at the ends; a zero
      // width space is dropped without splitting or joining words.
      {"  Ann \u2003\u200B Lee \n", "Ann Lee"},
      {"A\u200Bnn", "Ann"},
      {"\x01\u200E\u2060", "Someone"},  // only control and format characters
      {"", "Someone"},
      {"  \t ", "Someone"},
      {"Ann\u2028Lee", "Ann Lee"},     // a line separator is white space
      {"Ann\uE000\U000E0001", "Ann"},  // private use and format characters
      {"Jos\u0065\u0301", "Jos\u0065\u0301"},
      // A zero width joiner is a format character too: a joined emoji falls apart.
      {"\U0001F469\u200D\U0001F4BB", "\U0001F469\U0001F4BB"},
      {forty_eight, forty_eight},
      {forty_eight + "b", forty_seven + "\u2026"},
      // 49 user-perceived characters, each several code points.
      {[] {
         std::string s;
         for (int i = 0; i < 49; ++i) s += "e\u0301";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 47; ++i) s += "e\u0301";
         return s + "\u2026";
       }()},
      {[] {
         std::string s;
         for (int i = 0; i < 49; ++i) s += "\U0001F1E9\U0001F1EA";  // a flag: one cluster each
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 47; ++i) s += "\U0001F1E9\U0001F1EA";
         return s + "\u2026";
       }()},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(IndicatorPresentation::displayName(name, en), shown) << name;
  }
}

TEST(IndicatorPresentation, ContentOfAStatus) {
  const PillContent none = Pill({});
  EXPECT_TRUE(none.lines.empty());
  EXPECT_FALSE(none.more);
  EXPECT_EQ(none.dot, PillDot::viewing);
  EXPECT_EQ(none.stopHint, "");
  EXPECT_FALSE(none.isVisible());

  const PillContent one = Pill({Viewer(" Ann ", ViewerAccess::view, kNow - 65s)});
  ASSERT_EQ(one.lines.size(), 1u);
  // The name's place in the line is known: it is what gives way in a narrow column.
  EXPECT_EQ(one.lines[0], (PillLine{"Ann is viewing your screen", "1:05", 0, 3}));
  EXPECT_EQ(one.dot, PillDot::viewing);
  EXPECT_EQ(one.stopHint, "Stop this session and block new connections for 5 minutes.");
  EXPECT_TRUE(one.isVisible());

  // Five sessions of which only the fourth controls.
  const PillContent five =
      Pill({Viewer("A"), Viewer("B"), Viewer("C"), Viewer("D", ViewerAccess::control), Viewer("")});
  ASSERT_EQ(five.lines.size(), 3u);
  EXPECT_EQ(five.lines[2], (PillLine{"C is viewing your screen", std::nullopt, 0, 1}));
  EXPECT_EQ(five.more, "and 2 more");
  EXPECT_EQ(five.dot, PillDot::controlling);

  const PillContent unnamed = Pill({Viewer("\u200B", ViewerAccess::control)});
  EXPECT_EQ(unnamed.lines[0],
            (PillLine{"Someone is controlling your computer", std::nullopt, 0, 7}));
  EXPECT_EQ(unnamed.dot, PillDot::controlling);
}

TEST(IndicatorPresentation, NextTickIsTheEarliestTurnOfAShownSecond) {
  auto tick = [](std::vector<ViewerSession> sessions) {
    return IndicatorPresentation::nextTick(
        IndicatorStatus(std::move(sessions), CloseBlockHolder::nobody), kNow);
  };
  EXPECT_FALSE(tick({}));
  EXPECT_FALSE(tick({Viewer("no start")}));
  const WallTime started = kNow - 59'500ms;
  EXPECT_EQ(tick({Viewer("A", ViewerAccess::view, started)}), started + 60'010ms);
  // The earliest of the shown sessions wins; one beyond the third takes no part.
  EXPECT_EQ(tick({Viewer("A", ViewerAccess::view, kNow - 200ms),
                  Viewer("B", ViewerAccess::view, kNow - 900ms), Viewer("C"),
                  Viewer("D", ViewerAccess::view, kNow - 999ms)}),
            kNow + 110ms);
  // On the second exactly, the next one; a start ahead of now, its own second.
  EXPECT_EQ(tick({Viewer("A", ViewerAccess::view, kNow - 3s)}), kNow + 1'010ms);
  EXPECT_EQ(tick({Viewer("A", ViewerAccess::view, kNow + 1'500ms)}), kNow + 510ms);
  EXPECT_TRUE(tick({Viewer("A", ViewerAccess::view, WallTime::min())}));
}

}  // namespace
}  // namespace trd::indicator
