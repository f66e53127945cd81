// The controller with the real connection, runner and clipboard bridge against
// a scripted server, and the platform's parts played by the test: the main
// thread, the pill's surface, the pasteboard and the current event.
#include "indicator/indicator_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include "agent/shared/test_peers.h"
#include "indicator/testing/fake_pill_surface.h"
#include "indicator/testing/log_lines.h"
#include "indicator/testing/manual_main_thread.h"
#include "indicator/testing/scripted_server.h"
#include "platform/input/xtest_devices.h"

namespace trd::indicator {
namespace {

namespace pb = tovanremotedesktop::ipc::v1;
using agent::shared::SessionState;
using platform::ui::SystemEvent;
using platform::ui::SystemEventType;
using testing::Frame;
using testing::Peer;
using namespace std::chrono_literals;

class NoPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override { return 0; }
  std::vector<std::string> types() override { return {}; }
  std::optional<std::string> text() override { return std::nullopt; }
  int64_t write(const std::string&) override { return 0; }
};

pb::ServiceToIndicator Viewers(int count, WallTime started,
                               pb::CloseBlockHolder holder = pb::CLOSE_BLOCK_HOLDER_NONE,
                               std::vector<bool> clipboard = {}) {
  pb::ServiceToIndicator m;
  m.mutable_status()->set_close_block(holder);
  for (int i = 0; i < count; ++i) {
    auto* s = m.mutable_status()->add_sessions();
    s->set_viewer_display_name("Viewer " + std::to_string(i));
    s->set_access(pb::SESSION_ACCESS_VIEW);
    s->mutable_started_at()->set_seconds(
        std::chrono::duration_cast<std::chrono::seconds>(started.time_since_epoch()).count());
    s->set_clipboard(i < static_cast<int>(clipboard.size()) && clipboard[i]);
  }
  return m;
}

class IndicatorControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!agent::shared::testing::IsRoot()) GTEST_SKIP() << "the server must be root's";
    ::chmod(dir_.path().c_str(), 0755);
    listen_ = agent::shared::testing::ListenOn(dir_.File("indicator.sock"));
    ASSERT_GE(listen_, 0);
    screens_->list = {{{0, 0, 1000, 800}, {0, 0, 1000, 800}}};
    IndicatorControllerParts parts{
        .log = lines_.log(),
        .scheduler = std::make_shared<agent::shared::UptimeDeadlineScheduler>(
            std::make_shared<base::SerialQueue>("scheduler")),
        .main = main_,
        .application = application_,
        .surface = surface_,
        .screens = screens_,
        .pasteboard = std::make_shared<NoPasteboard>(),
        .clipboardQueue = std::make_shared<base::SerialQueue>("LocalClipboard"),
        .sessionDictionary = [] { return std::optional<SessionState::Dictionary>(); },
        .observeSessionActivity = [](std::function<void(bool)>) { return nullptr; },
        .currentEvent = [this] { return currentEvent_; },
        .open =
            [path = dir_.File("indicator.sock"), log = lines_.log()] {
              return IndicatorConnection::open(
                  path, 0, log,
                  std::make_shared<agent::shared::UptimeDeadlineScheduler>(
                      std::make_shared<base::SerialQueue>("handshake")));
            },
        .exit = [this](int code) { exits_.push_back(code); },
    };
    controller_ = IndicatorController::make(std::move(parts));
    controller_->start();
    peer_ = Accept();
  }
  void TearDown() override {
    if (listen_ < 0) return;
    // The runner thread ends when the daemon speaks a version it can't.
    if (peer_) peer_->close();
    auto last = std::async(std::launch::async, [this] { return Accept(2); });
    if (last.wait_for(10s) == std::future_status::ready) {
      EXPECT_TRUE(main_->runUntil([this] { return !exits_.empty() && exits_.back() == 6; }));
    }
    ::close(listen_);
  }
  std::shared_ptr<Peer> Accept(uint32_t version = 1) {
    auto peer = std::make_shared<Peer>(::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC));
    peer->message();  // Hello
    peer->send(Frame(testing::Welcome(version)));
    return peer;
  }
  bool Shown(size_t lines) {
    return main_->runUntil(
        [&] { return surface_->shown && surface_->content.lines.size() == lines; });
  }

  agent::shared::testing::TempDir dir_;
  int listen_ = -1;
  testing::LogLines lines_;
  std::shared_ptr<testing::ManualMainThread> main_ = std::make_shared<testing::ManualMainThread>();
  std::shared_ptr<IndicatorApplication> application_ = std::make_shared<IndicatorApplication>();
  std::shared_ptr<testing::FakePillSurface> surface_ = std::make_shared<testing::FakePillSurface>();
  std::shared_ptr<testing::FakeScreens> screens_ = std::make_shared<testing::FakeScreens>();
  std::optional<SystemEvent> currentEvent_;
  std::vector<int> exits_;
  std::shared_ptr<IndicatorController> controller_;
  std::shared_ptr<Peer> peer_;
};

TEST_F(IndicatorControllerTest, StatusesShowTheViewersAndTheTimeTicks) {
  EXPECT_TRUE(lines_.waitFor("Started."));
  EXPECT_TRUE(lines_.waitFor("Connected."));
  EXPECT_FALSE(surface_->shown);
  EXPECT_FALSE(controller_->tickerPending());

  const WallTime started = main_->clock - 59s;
  peer_->send(Frame(Viewers(2, started, pb::CLOSE_BLOCK_HOLDER_OTHER)));
  peer_->send(Frame(Viewers(1, started)));
  ASSERT_TRUE(Shown(1));
  EXPECT_EQ(surface_->content.lines[0].elapsed, "0:59");
  // One ticker, armed from the later status, at the next turn of the second.
  EXPECT_EQ(main_->timers(), std::vector<WallTime>{started + 60s + 10ms});
  main_->advanceTo(started + 60s + 10ms);
  EXPECT_EQ(surface_->content.lines[0].elapsed, "1:00");
  EXPECT_EQ(main_->timers(), std::vector<WallTime>{started + 61s + 10ms});

  // No viewers: hidden, and no ticker pending.
  peer_->send(Frame(Viewers(0, started)));
  ASSERT_TRUE(main_->runUntil([&] { return !surface_->shown; }));
  EXPECT_FALSE(controller_->tickerPending());
  EXPECT_TRUE(main_->timers().empty());
}

TEST_F(IndicatorControllerTest, StopIsSentOnlyForTheLocalUserWhileConnected) {
  peer_->send(Frame(Viewers(1, main_->clock)));
  ASSERT_TRUE(Shown(1));
  // A click injected for a viewer that still reached Stop: ignored.
  currentEvent_ = SystemEvent{
      SystemEventType::leftMouseUp, std::string(platform::input::kCoreXTestPointer), 0, {}};
  surface_->onStop();
  EXPECT_EQ(lines_.count("A viewer's input pressed Stop, which is the local user's: ignored."), 1);
  // The person's own click, and a click with no current event, each send one stop.
  currentEvent_ = SystemEvent{SystemEventType::leftMouseUp, "person XTEST pointer", 0, {}};
  surface_->onStop();
  currentEvent_.reset();
  surface_->onStop();
  for (int i = 0; i < 2; ++i) {
    const auto m = peer_->message();
    ASSERT_TRUE(m && m->has_stop());
  }
  EXPECT_EQ(lines_.count("Stop pressed."), 2);

  // The connection ends while the viewers are shown: hidden at once, and Stop
  // does nothing until a new session is reported.
  peer_->close();
  ASSERT_TRUE(main_->runUntil([&] { return !surface_->shown; }));
  EXPECT_TRUE(lines_.waitFor("Connection ended (closed); trying again."));
  surface_->onStop();
  EXPECT_EQ(lines_.count("Stop pressed."), 2);
  peer_ = Accept();
  EXPECT_TRUE(lines_.waitFor("Connected again."));
}

TEST_F(IndicatorControllerTest, ACloseByThisSignInEndsTheProcessWithZero) {
  peer_->send(Frame(Viewers(1, main_->clock, pb::CLOSE_BLOCK_HOLDER_OTHER)));
  ASSERT_TRUE(Shown(1));
  EXPECT_TRUE(exits_.empty());
  peer_->send(Frame(Viewers(2, main_->clock, pb::CLOSE_BLOCK_HOLDER_THIS_SIGN_IN)));
  ASSERT_TRUE(main_->runUntil([&] { return !exits_.empty(); }));
  EXPECT_EQ(exits_, std::vector<int>{0});
  EXPECT_EQ(lines_.count("This sign-in closed remote access: the indicator closes."), 1);
  EXPECT_EQ(surface_->content.lines.size(), 1u);  // nothing more was shown
}

TEST_F(IndicatorControllerTest, OnlySessionsThatAllowTheClipboardStartTheBridge) {
  peer_->send(Frame(Viewers(2, main_->clock, pb::CLOSE_BLOCK_HOLDER_NONE, {false, false})));
  ASSERT_TRUE(Shown(2));
  peer_->send(Frame(Viewers(3, main_->clock, pb::CLOSE_BLOCK_HOLDER_NONE, {false, true, true})));
  ASSERT_TRUE(Shown(3));
  EXPECT_TRUE(lines_.waitFor("Watching the clipboard: a connected session may use it."));
  peer_->close();
  EXPECT_TRUE(lines_.waitFor("Not watching the clipboard."));
}

TEST(IndicatorControllerReadings, SessionDictionaries) {
  using D = SessionState::Dictionary;
  struct Case {
    std::optional<D> dictionary;
    bool active;
    bool unlocked;
  };
  const Case cases[] = {
      {std::nullopt, true, false},
      {D{}, true, false},
      {D{{"kCGSSessionOnConsoleKey", std::string("yes")}}, true, false},
      {D{{"kCGSSessionOnConsoleKey", false}}, false, false},
      {D{{"kCGSSessionOnConsoleKey", true}}, true, true},
      {D{{"kCGSSessionOnConsoleKey", true}, {"CGSSessionScreenIsLocked", false}}, true, true},
      {D{{"kCGSSessionOnConsoleKey", true}, {"CGSSessionScreenIsLocked", true}}, true, false},
      {D{{"kCGSSessionOnConsoleKey", true}, {"CGSSessionScreenIsLocked", std::string("?")}}, true,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IndicatorController::sessionIsActive(c.dictionary), c.active);
    EXPECT_EQ(IndicatorController::sessionIsUnlockedOnConsole(c.dictionary), c.unlocked);
  }
}

}  // namespace
}  // namespace trd::indicator
