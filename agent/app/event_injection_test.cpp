#include "agent/app/event_injection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent/app/testing/test_log.h"
#include "agent/shared/key_tables.h"
#include "agent/shared/test_peers.h"
#include "base/test_wait.h"
#include "platform/input/testing/x_event_recorder.h"
#include "platform/input/x_posted_events.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::agent::app {
namespace {

using platform::input::kFlagShift;
using shared::InputEvent;
using shared::MouseButton;
using shared::ScanCode;
using shared::ScanCodes;
using shared::ScreenPoint;
using std::chrono::nanoseconds;

struct Posted {
  std::string kind = "";  // mouse, key, scroll, unicode
  MouseEventType type = MouseEventType::kMoved;
  ScreenPoint at = {};
  int32_t button = 0;
  int64_t clicks = 0;
  uint64_t flags = 0;
  uint16_t key = 0;
  bool down = false;
  std::string text = "";
  shared::ScrollDelta delta = {};
  bool located = false;
};

class FakeSender final : public RemoteInputSending {
 public:
  explicit FakeSender(std::vector<Posted>* out, bool* failReleases = nullptr)
      : out_(out), fail_(failReleases) {}
  bool postMouse(MouseEventType type, ScreenPoint at, int32_t button, int64_t clicks,
                 uint64_t flags) override {
    const bool release = type == MouseEventType::kLeftUp || type == MouseEventType::kRightUp ||
                         type == MouseEventType::kOtherUp;
    if (release && fail_ && *fail_) return false;
    out_->push_back({"mouse", type, at, button, clicks, flags});
    return true;
  }
  bool postKey(uint16_t key, bool down, uint64_t flags) override {
    if (!down && fail_ && *fail_) return false;
    Posted p{"key"};
    p.key = key;
    p.down = down;
    p.flags = flags;
    out_->push_back(p);
    return true;
  }
  bool postScroll(shared::ScrollDelta delta, std::optional<ScreenPoint> at,
                  uint64_t flags) override {
    Posted p{"scroll"};
    p.delta = delta;
    p.located = at.has_value();
    p.flags = flags;
    out_->push_back(p);
    return true;
  }
  bool postUnicode(const std::string& text, bool down) override {
    Posted p{"unicode"};
    p.text = text;
    p.down = down;
    out_->push_back(p);
    return true;
  }
  ScreenPoint pointerLocation() override { return {7, 9}; }

 private:
  std::vector<Posted>* out_;
  bool* fail_;
};

struct InjectorFixture : ::testing::Test {
  testing::TestLog log;
  std::vector<Posted> posted;
  bool failReleases = false;
  std::shared_ptr<shared::ManualDeadlineScheduler> clock =
      std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(1'000'000'000)));
  CGEventInjector injector{std::make_unique<FakeSender>(&posted, &failReleases),
                           [] {
                             return shared::ScreenRect{0, 0, 1001, 501};
                           },
                           clock, log.log()};
  void Press(MouseButton b, bool down) { injector.inject(InputEvent::pointerButton(b, down)); }
};

TEST_F(InjectorFixture, ButtonsDragsAndClickCounts) {
  Press(MouseButton::left, false);  // not held: nothing
  EXPECT_TRUE(posted.empty());
  Press(MouseButton::left, true);  // before any move: at the system pointer
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].at, (ScreenPoint{7, 9}));
  Press(MouseButton::left, false);
  injector.inject(InputEvent::pointerMove(65535, 0));
  EXPECT_EQ(posted.back().type, MouseEventType::kMoved);
  EXPECT_EQ(posted.back().at, (ScreenPoint{1000, 0}));
  clock->advance(std::chrono::seconds(1));
  Press(MouseButton::left, true);
  injector.inject(InputEvent::pointerMove(65535, 0));
  EXPECT_EQ(posted.back().type, MouseEventType::kLeftDragged);
  EXPECT_EQ(posted.back().clicks, 1);
  Press(MouseButton::left, false);
  clock->advance(std::chrono::milliseconds(300));
  Press(MouseButton::left, true);
  injector.inject(InputEvent::pointerMove(65535, 0));
  EXPECT_EQ(posted.back().clicks, 2);
  Press(MouseButton::left, false);
  Press(MouseButton::middle, true);
  Press(MouseButton::back, true);
  injector.inject(InputEvent::pointerMove(0, 0));
  EXPECT_EQ(posted.back().type, MouseEventType::kOtherDragged);
  EXPECT_EQ(posted.back().button, 2);
  posted.clear();
  injector.releaseAll();  // back, then middle
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].button, 3);
  EXPECT_EQ(posted[1].button, 2);
  EXPECT_EQ(
      log.Messages("Input"),
      (std::vector<std::string>{"Released 2 keys and buttons; 0 key presses had no Mac key."}));
}

TEST_F(InjectorFixture, AReleaseThatCantBePostedStaysHeld) {
  injector.inject(InputEvent::key(ScanCode{30, false}, true));
  Press(MouseButton::right, true);
  failReleases = true;
  injector.inject(InputEvent::key(ScanCode{30, false}, false));
  injector.releaseAll();
  posted.clear();
  failReleases = false;
  injector.releaseAll();  // both are still held and released now
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].type, MouseEventType::kRightUp);
  EXPECT_EQ(posted[1].kind, "key");
  EXPECT_FALSE(posted[1].down);
  EXPECT_EQ(
      log.Messages("Input"),
      (std::vector<std::string>{"Released 2 keys and buttons; 0 key presses had no Mac key."}));
}

TEST_F(InjectorFixture, TextLiftsHeldModifiersAroundTheTypedSteps) {
  const uint16_t shift = *shared::MacKeyTable::virtualKey(ScanCodes::shiftLeft);
  const uint16_t tab = *shared::MacKeyTable::virtualKey(ScanCodes::tab);
  injector.inject(InputEvent::key(ScanCodes::shiftLeft, true));
  ASSERT_EQ(posted.back().flags, kFlagShift);
  posted.clear();
  injector.inject(InputEvent::text("a\tb"));
  ASSERT_EQ(posted.size(), 8u);
  EXPECT_EQ(posted[0].key, shift);
  EXPECT_FALSE(posted[0].down);
  EXPECT_EQ(posted[0].flags, 0u);
  EXPECT_EQ(posted[1].text, "a");
  EXPECT_TRUE(posted[1].down);
  EXPECT_FALSE(posted[2].down);
  EXPECT_EQ(posted[3].key, tab);
  EXPECT_EQ(posted[5].text, "b");
  EXPECT_EQ(posted[7].key, shift);
  EXPECT_TRUE(posted[7].down);
  EXPECT_EQ(posted[7].flags, kFlagShift);
  posted.clear();
  injector.releaseAll();  // Shift still counts as held
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].key, shift);
}

TEST_F(InjectorFixture, WheelRestsAndUnmappedKeys) {
  injector.inject(InputEvent::pointerWheel(0, 1));  // 40/120 px: nothing yet
  EXPECT_TRUE(posted.empty());
  injector.inject(InputEvent::pointerWheel(0, 2));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].delta.vertical, 1);
  EXPECT_FALSE(posted[0].located);
  injector.inject(InputEvent::key(ScanCode{0x76, false}, true));  // no virtual key
  injector.inject(InputEvent::key(ScanCode{0x76, false}, false));
  EXPECT_EQ(posted.size(), 1u);
  injector.releaseAll();
  injector.releaseAll();
  EXPECT_EQ(
      log.Messages("Input"),
      (std::vector<std::string>{"Released 0 keys and buttons; 1 key presses had no Mac key."}));
}

class FakeCapsLock final : public CapsLockSetting {
 public:
  struct State {
    std::optional<bool> system = false;
    bool refuse = false;
    int writes = 0;
  };
  explicit FakeCapsLock(State* s) : s_(s) {}
  bool setCapsLock(bool on) override {
    ++s_->writes;
    if (s_->refuse) return false;
    s_->system = on;
    return true;
  }
  std::optional<bool> isCapsLockOn() override { return s_->system; }

 private:
  State* s_;
};

class KeyRecorder final : public shared::InputInjecting {
 public:
  explicit KeyRecorder(std::vector<InputEvent>* out) : out_(out) {}
  void inject(InputEvent e) override { out_->push_back(e); }
  void releaseAll() override {}

 private:
  std::vector<InputEvent>* out_;
};

TEST(CapsLockFollowingTest, FollowsTheViewersStateAndNeverPassesCapsLock) {
  testing::TestLog log;
  FakeCapsLock::State state;
  std::vector<InputEvent> passed;
  bool gate_open = true;
  CapsLockFollowing follower(
      std::make_unique<KeyRecorder>(&passed),
      std::make_unique<GatedCapsLock>(
          std::make_unique<FakeCapsLock>(&state),
          [&](const std::function<bool()>& body) { return gate_open && body(); }),
      log.log());
  const ScanCode a{30, false};
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));
  EXPECT_EQ(state.system, true);
  EXPECT_EQ(passed, (std::vector<InputEvent>{InputEvent::key(a, true)}));
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));
  EXPECT_EQ(state.writes, 1);
  state.system = false;  // the user toggles it locally
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));
  EXPECT_EQ(state.system, true);
  passed.clear();
  follower.inject(InputEvent::keyWithCapsLock(ScanCodes::capsLock, true, false));
  follower.inject(InputEvent::keyWithCapsLock(ScanCodes::capsLock, false, false));
  EXPECT_TRUE(passed.empty());
  EXPECT_EQ(state.system, false);
  gate_open = false;
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));
  EXPECT_EQ(passed.size(), 2u);
  EXPECT_EQ(
      log.Messages("Input"),
      (std::vector<std::string>{
          "The viewer's Caps Lock state wasn't set: tried again at each key press, logged once."}));
  gate_open = true;
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));
  const int writes = state.writes;
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));  // matches: no write
  EXPECT_EQ(state.writes, writes);
  follower.releaseAll();
  follower.inject(InputEvent::keyWithCapsLock(a, true, true));  // forgotten: set again
  EXPECT_EQ(state.writes, writes + 1);
  EXPECT_EQ(state.system, true);
}

// The injector over the X stand-in, checked event by event by a client.
TEST(CGEventInjectorOnX, InjectsPointerButtonsWheelKeysAndText) {
  using platform::input::testing::RecordedEvent;
  using Type = RecordedEvent::Type;
  auto xvfb = platform::screen::testing::XvfbServer::Start(800, 600);
  ASSERT_TRUE(xvfb);
  platform::input::testing::XEventRecorder recorder(xvfb->display());
  ASSERT_TRUE(recorder.ok());
  testing::TestLog log;
  auto events = std::make_shared<platform::input::XPostedEvents>(xvfb->display());
  CGEventInjector injector(events,
                           std::make_shared<shared::ManualDeadlineScheduler>(
                               shared::UptimeInstant(std::chrono::nanoseconds(1))),
                           log.log());
  injector.inject(InputEvent::pointerMove(32768, 32768));
  injector.inject(InputEvent::pointerButton(MouseButton::right, true));
  injector.inject(InputEvent::pointerButton(MouseButton::right, false));
  injector.inject(InputEvent::pointerWheel(0, -120));
  injector.inject(InputEvent::key(ScanCode{30, false}, true));
  injector.inject(InputEvent::key(ScanCode{30, false}, false));
  injector.inject(InputEvent::text("Zß→😀"));
  const auto buttons = recorder.WaitFor(4, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 4u);
  EXPECT_EQ(buttons[0].button, 3);
  EXPECT_EQ(buttons[0].x, 399);
  EXPECT_EQ(buttons[0].y, 299);
  EXPECT_EQ(buttons[2].button, 5);  // scrolled down one click
  // Shifted characters come with Shift pressed around them: the whole text is waited for
  // rather than a count of key events.
  EXPECT_TRUE(base::testing::WaitUntil([&] { return recorder.TypedText() == "aZß→😀"; }))
      << recorder.TypedText();
  for (const auto& e : recorder.Events()) EXPECT_TRUE(e.from_xtest);
}

// A terminal on `display` in a UTF-8 locale whose shell line writes what is typed to `file`.
class Terminal {
 public:
  Terminal(const std::string& display, const std::string& file) {
    pid_ = fork();
    if (pid_ != 0) return;
    setenv("DISPLAY", display.c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    unsetenv("LC_ALL");
    execlp("xterm", "xterm", "-geometry", "80x24+0+0", "-e", "sh", "-c", "exec cat >\"$0\"",
           file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  ~Terminal() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  // A stopped terminal reads nothing, as a busy one: the keys wait in its queue and it reads
  // the keyboard map for each when it comes to it.
  void Stop() { kill(pid_, SIGSTOP); }
  void Continue() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
};

std::string Contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Text the layout lacks keys for, typed into a real terminal and read back from what it wrote,
// again and again and while the terminal lags behind: each character arrives as itself.
TEST(CGEventInjectorOnX, TypesTextTheLayoutLacksIntoATerminalExactly) {
  if (platform::screen::testing::RunCommand("command -v xterm >/dev/null") != 0) {
    GTEST_SKIP() << "needs xterm";
  }
  auto xvfb = platform::screen::testing::XvfbServer::Start(800, 600);
  ASSERT_TRUE(xvfb);
  shared::testing::TempDir folder;
  const std::string typed = folder.File("typed");
  Terminal terminal(xvfb->display(), typed);
  platform::screen::testing::XPainter painter(xvfb->display());
  // The keyboard follows the pointer: there is no window manager.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return painter.Covered(100, 75); }));
  testing::TestLog log;
  CGEventInjector injector(std::make_shared<platform::input::XPostedEvents>(xvfb->display()),
                           std::make_shared<shared::ManualDeadlineScheduler>(
                               shared::UptimeInstant(std::chrono::nanoseconds(1))),
                           log.log());
  injector.inject(InputEvent::pointerMove(8192, 8192));

  std::string expected;
  auto type = [&](const std::string& line) {
    injector.inject(InputEvent::text(line + "\n"));
    expected += line + "\n";
  };
  auto arrived = [&] {
    return base::testing::WaitUntil([&] { return Contents(typed) == expected; });
  };
  for (int i = 0; i < 3; ++i) {
    type("café naïve €Ωλ ß");
    ASSERT_TRUE(arrived()) << "came out as:\n" << Contents(typed);
  }
  terminal.Stop();
  type("café naïve");
  type("ß€ü");
  type("café naïve €Ωλ ß");
  terminal.Continue();
  EXPECT_TRUE(arrived()) << "came out as:\n" << Contents(typed);
}

}  // namespace
}  // namespace trd::agent::app
