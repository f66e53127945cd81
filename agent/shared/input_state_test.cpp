#include "agent/shared/input_state.h"

#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/shared/key_tables.h"

namespace trd::agent::shared {
namespace {

using ::testing::ElementsAre;

std::chrono::nanoseconds Ms(std::int64_t ms) { return std::chrono::milliseconds(ms); }

TEST(ClickCounterTest, CountsRunsOfPresses) {
  struct Press {
    MouseButton button;
    ScreenPoint at;
    std::chrono::nanoseconds time{};
    std::int64_t expected;
  };
  struct Scenario {
    const char* name;
    std::vector<Press> presses;
  };
  const MouseButton L = MouseButton::left;
  const MouseButton R = MouseButton::right;
  const Scenario scenarios[] = {
      {"0.5 s apart counts on", {{L, {10, 10}, Ms(0), 1}, {L, {10, 10}, Ms(500), 2}}},
      {"0.5 s and 1 ns apart starts again",
       {{L, {10, 10}, Ms(0), 1}, {L, {10, 10}, Ms(500) + std::chrono::nanoseconds(1), 1}}},
      {"an earlier time counts as within", {{L, {0, 0}, Ms(1000), 1}, {L, {0, 0}, Ms(10), 2}}},
      {"4 points in x", {{L, {100, 0}, Ms(0), 1}, {L, {104, 0}, Ms(100), 2}}},
      {"4.5 points in x", {{L, {100, 0}, Ms(0), 1}, {L, {104.5, 0}, Ms(100), 1}}},
      {"4 points in y", {{L, {0, 100}, Ms(0), 1}, {L, {0, 96}, Ms(100), 2}}},
      {"4.5 points in y", {{L, {0, 100}, Ms(0), 1}, {L, {0, 95.5}, Ms(100), 1}}},
      {"another button in between",
       {{L, {0, 0}, Ms(0), 1}, {R, {0, 0}, Ms(50), 1}, {L, {0, 0}, Ms(100), 1}}},
      {"no upper bound",
       {{L, {5, 5}, Ms(0), 1},
        {L, {5, 5}, Ms(100), 2},
        {L, {5, 5}, Ms(200), 3},
        {L, {5, 5}, Ms(300), 4},
        {L, {5, 5}, Ms(400), 5},
        {L, {5, 5}, Ms(500), 6}}},
  };
  for (const Scenario& s : scenarios) {
    ClickCounter counter;
    for (const Press& p : s.presses)
      EXPECT_EQ(counter.press(p.button, p.at, p.time), p.expected) << s.name;
  }

  ClickCounter counter;
  EXPECT_EQ(counter.count(L), 1);
  counter.press(L, {0, 0}, Ms(0));
  counter.press(L, {0, 0}, Ms(10));
  EXPECT_EQ(counter.count(L), 2);
  counter.press(R, {0, 0}, Ms(20));
  EXPECT_EQ(counter.count(L), 2);
  EXPECT_EQ(counter.count(R), 1);
  counter.press(L, {0, 0}, Ms(30));
  EXPECT_EQ(counter.count(L), 1);
  EXPECT_EQ(counter.count(MouseButton::middle), 1);
}

TEST(ModifierKeyTest, FromScanCode) {
  struct Case {
    ScanCode key;
    std::optional<ModifierKey> expected;
  };
  const Case cases[] = {
      {{0x2A, false}, ModifierKey::shift},   {{0x36, false}, ModifierKey::shift},
      {{0x2A, true}, std::nullopt},          {{0x36, true}, std::nullopt},
      {{0x1D, false}, ModifierKey::control}, {{0x1D, true}, ModifierKey::control},
      {{0x38, false}, ModifierKey::option},  {{0x38, true}, ModifierKey::option},
      {{0x5B, true}, ModifierKey::command},  {{0x5C, true}, ModifierKey::command},
      {{0x5B, false}, std::nullopt},         {{0x5C, false}, std::nullopt},
      {{0x3A, false}, std::nullopt},         {{0x1E, false}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(modifierKey(c.key), c.expected) << int(c.key.code) << c.key.extended;
}

TEST(HeldInputTest, TracksPressesAndReleasesInOrder) {
  const ScanCode a{0x1E, false};
  const ScanCode b{0x30, false};
  HeldInput held;
  EXPECT_TRUE(held.isEmpty());
  EXPECT_FALSE(held.shouldSend(InputEvent::key(a, false)));
  EXPECT_FALSE(held.shouldSend(InputEvent::pointerButton(MouseButton::left, false)));
  for (const InputEvent& e : {InputEvent::pointerMove(1, 2), InputEvent::pointerWheel(0, 120),
                              InputEvent::keyWithCapsLock(a, false, true), InputEvent::text("x")}) {
    EXPECT_TRUE(held.shouldSend(e));
    held.sent(e);
  }
  EXPECT_TRUE(held.isEmpty());

  for (const InputEvent& e :
       {InputEvent::key(a, true), InputEvent::key(b, true),
        InputEvent::pointerButton(MouseButton::right, true), InputEvent::key(a, true),
        InputEvent::pointerButton(MouseButton::left, true)}) {
    EXPECT_TRUE(held.shouldSend(e));
    held.sent(e);
  }
  EXPECT_THAT(held.keys(), ElementsAre(b, a));
  EXPECT_THAT(held.buttons(), ElementsAre(MouseButton::right, MouseButton::left));
  EXPECT_TRUE(held.shouldSend(InputEvent::key(a, false)));
  EXPECT_THAT(held.releases(), ElementsAre(InputEvent::pointerButton(MouseButton::left, false),
                                           InputEvent::pointerButton(MouseButton::right, false),
                                           InputEvent::key(a, false), InputEvent::key(b, false)));
  for (const InputEvent& release : held.releases()) held.sent(release);
  EXPECT_TRUE(held.isEmpty());
}

TEST(HeldInputTest, Modifiers) {
  struct Case {
    std::vector<ScanCode> pressed;
    std::set<ModifierKey> modifiers;
    std::vector<ScanCode> modifier_keys;
  };
  const ScanCode a{0x1E, false};
  const ScanCode meta_not_extended{0x5B, false};
  const Case cases[] = {
      {{ScanCodes::shiftLeft, a, ScanCodes::shiftRight, ScanCodes::controlLeft},
       {ModifierKey::shift, ModifierKey::control},
       {ScanCodes::shiftLeft, ScanCodes::shiftRight, ScanCodes::controlLeft}},
      {{meta_not_extended, ScanCodes::capsLock}, {}, {}},
      {{ScanCodes::metaRight, ScanCodes::altRight},
       {ModifierKey::command, ModifierKey::option},
       {ScanCodes::metaRight, ScanCodes::altRight}},
  };
  for (const Case& c : cases) {
    HeldInput held;
    for (const ScanCode& key : c.pressed) held.sent(InputEvent::key(key, true));
    EXPECT_EQ(held.modifiers(), c.modifiers);
    EXPECT_EQ(held.modifierKeys(), c.modifier_keys);
  }
}

TEST(PendingInputTest, AcceptsOnlyTheAwaitedDesktop) {
  PendingInput pending;
  EXPECT_FALSE(pending.post(InputEvent::pointerMove(1, 1), 0));
  EXPECT_FALSE(pending.post(InputEvent::pointerMove(1, 1), 1));
  pending.switchDesktop(0);
  EXPECT_FALSE(pending.post(InputEvent::pointerMove(1, 1), 0));
  pending.switchDesktop(3);
  EXPECT_FALSE(pending.post(InputEvent::text("a"), 2));
  EXPECT_TRUE(pending.post(InputEvent::text("a"), 3));
  EXPECT_TRUE(pending.post(InputEvent::text("b"), 3));
  EXPECT_EQ(pending.count(), 2);
  pending.switchDesktop(4);
  EXPECT_TRUE(pending.isEmpty());
  EXPECT_FALSE(pending.post(InputEvent::text("c"), 3));
  EXPECT_TRUE(pending.post(InputEvent::text("d"), 4));
  pending.removeAll();
  EXPECT_TRUE(pending.isEmpty());
  EXPECT_EQ(pending.desktop(), 4u);
  EXPECT_TRUE(pending.post(InputEvent::text("e"), 4));
  EXPECT_EQ(pending.take(), PendingInput::Item::input(InputEvent::text("e")));
  EXPECT_EQ(pending.take(), std::nullopt);
}

TEST(PendingInputTest, MergesPointerMovesAndMarksVideoStops) {
  using Item = PendingInput::Item;
  const InputEvent move1 = InputEvent::pointerMove(1, 1);
  const InputEvent move2 = InputEvent::pointerMove(2, 2);
  const InputEvent move3 = InputEvent::pointerMove(3, 3);
  const InputEvent press = InputEvent::pointerButton(MouseButton::left, true);
  PendingInput pending;
  pending.switchDesktop(1);
  EXPECT_TRUE(pending.post(move1, 1));
  EXPECT_TRUE(pending.post(move2, 1));
  EXPECT_TRUE(pending.post(press, 1));
  EXPECT_TRUE(pending.post(move1, 1));
  pending.postStopVideo();
  pending.postStopVideo();
  EXPECT_TRUE(pending.post(move2, 1));
  EXPECT_TRUE(pending.post(move3, 1));
  std::vector<Item> taken;
  while (auto item = pending.take()) taken.push_back(*item);
  EXPECT_THAT(taken, ElementsAre(Item::input(move2), Item::input(press), Item::input(move1),
                                 Item::stopVideo(), Item::input(move3)));
}

TEST(PendingInputTest, HoldsAtMostCapacityItems) {
  const InputEvent key = InputEvent::key({0x1E, false}, true);
  PendingInput pending;
  pending.switchDesktop(7);
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(pending.post(key, 7));
  EXPECT_TRUE(pending.post(InputEvent::pointerMove(1, 1), 7));
  EXPECT_EQ(pending.count(), 256);
  EXPECT_FALSE(pending.post(key, 7));
  EXPECT_TRUE(pending.post(InputEvent::pointerMove(9, 9), 7));  // replaces the last move
  EXPECT_EQ(pending.count(), 256);
  pending.postStopVideo();
  EXPECT_EQ(pending.count(), 257);
  EXPECT_FALSE(pending.post(InputEvent::pointerMove(5, 5), 7));
  for (int i = 0; i < 255; ++i) pending.take();
  EXPECT_EQ(pending.take(), PendingInput::Item::input(InputEvent::pointerMove(9, 9)));
  EXPECT_EQ(pending.take(), PendingInput::Item::stopVideo());
}

}  // namespace
}  // namespace trd::agent::shared
