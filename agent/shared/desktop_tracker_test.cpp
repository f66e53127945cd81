#include "agent/shared/desktop_tracker.h"

#include <any>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

using Effect = DesktopTracker::Effect;
using Observation = DesktopTracker::Observation;

const Observation kLocked = Observation::session(SessionState(true));
const Observation kUnlocked = Observation::session(SessionState(false));
const Observation kAnnounced = Observation::unlockAnnounced();
const Observation kUnconfirmed = Observation::unlockUnconfirmed();

Effect Boundary(std::uint32_t sequence) { return Effect::inputBoundary(sequence); }
Effect Changed(std::uint32_t sequence, bool locked) {
  return Effect::post(HelperMessage::desktopChanged(InputDesktop::loginWindow, sequence, locked));
}

TEST(DesktopTrackerTest, ObservationsYieldBoundariesAndMessages) {
  struct Step {
    Observation observation;
    std::vector<Effect> effects;
  };
  struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::uint32_t sequence;
    std::optional<bool> screen_locked;
    bool awaiting;
  };
  const Scenario scenarios[] = {
      {"first reading, locked", {{kLocked, {Boundary(1), Changed(1, true)}}}, 1, true, false},
      {"first reading, unlocked", {{kUnlocked, {Boundary(1), Changed(1, false)}}}, 1, false, false},
      {"equal reading, then a flip",
       {{kUnlocked, {Boundary(1), Changed(1, false)}},
        {kUnlocked, {}},
        {kLocked, {Boundary(2), Changed(2, true)}}},
       2,
       true,
       false},
      {"announced unlock confirmed",
       {{kLocked, {Boundary(1), Changed(1, true)}},
        {kAnnounced, {Boundary(2)}},
        {kLocked, {}},
        {kAnnounced, {}},
        {kUnlocked, {Changed(2, false)}},
        {kUnconfirmed, {}}},
       2,
       false,
       false},
      {"announced unlock unconfirmed",
       {{kLocked, {Boundary(1), Changed(1, true)}},
        {kAnnounced, {Boundary(2)}},
        {kUnconfirmed, {Changed(2, true)}},
        {kUnlocked, {Boundary(3), Changed(3, false)}}},
       3,
       false,
       false},
      {"announcement without a reading",
       {{kAnnounced, {}}, {kUnconfirmed, {}}},
       0,
       std::nullopt,
       false},
      {"announcement while unlocked",
       {{kUnlocked, {Boundary(1), Changed(1, false)}}, {kAnnounced, {}}},
       1,
       false,
       false},
      {"still awaiting",
       {{kLocked, {Boundary(1), Changed(1, true)}}, {kAnnounced, {Boundary(2)}}},
       2,
       true,
       true},
  };
  for (const Scenario& s : scenarios) {
    DesktopTracker tracker(InputDesktop::loginWindow);
    int index = 0;
    for (const Step& step : s.steps) {
      EXPECT_EQ(tracker.observe(step.observation), step.effects) << s.name << ", step " << index++;
    }
    EXPECT_EQ(tracker.sequence(), s.sequence) << s.name;
    EXPECT_EQ(tracker.screenLocked(), s.screen_locked) << s.name;
    EXPECT_EQ(tracker.awaitingUnlock(), s.awaiting) << s.name;
    EXPECT_EQ(tracker.desktop(), InputDesktop::loginWindow);
  }
}

TEST(DesktopTrackerTest, IsACopyableValue) {
  DesktopTracker tracker(InputDesktop::userSession);
  EXPECT_EQ(tracker, DesktopTracker(InputDesktop::userSession));
  EXPECT_NE(tracker, DesktopTracker(InputDesktop::loginWindow));
  const DesktopTracker before = tracker;
  EXPECT_EQ(tracker.observe(SessionState(false)),
            (std::vector<Effect>{Boundary(1), Effect::post(HelperMessage::desktopChanged(
                                                  InputDesktop::userSession, 1, false))}));
  EXPECT_NE(tracker, before);
  EXPECT_EQ(before.sequence(), 0u);
}

TEST(SessionStateTest, ReadsTheSessionDictionary) {
  using Dictionary = SessionState::Dictionary;
  const std::string on(SessionState::onConsoleKey);
  const std::string lock(SessionState::screenIsLockedKey);
  struct Case {
    const char* name;
    std::optional<Dictionary> dictionary;
    bool locked;
  };
  const Case cases[] = {
      {"no dictionary", std::nullopt, true},
      {"empty dictionary", Dictionary{}, true},
      {"not on console, unlocked key", Dictionary{{on, false}, {lock, false}}, true},
      {"no console key", Dictionary{{lock, false}}, true},
      {"console key not a boolean", Dictionary{{on, 1}, {lock, false}}, true},
      {"on console, no lock key", Dictionary{{on, true}}, false},
      {"on console, unlocked", Dictionary{{on, true}, {lock, false}}, false},
      {"on console, locked", Dictionary{{on, true}, {lock, true}}, true},
      {"lock key not a boolean", Dictionary{{on, true}, {lock, std::string("no")}}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SessionState(c.dictionary).screenLocked, c.locked) << c.name;
  EXPECT_EQ(SessionState::onConsoleKey, "kCGSSessionOnConsoleKey");
  EXPECT_EQ(SessionState::screenIsLockedKey, "CGSSessionScreenIsLocked");
}

}  // namespace
}  // namespace trd::agent::shared
