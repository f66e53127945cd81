#include "agent/app/composition.h"

#include <gtest/gtest.h>

#include "agent/app/login_window.h"
#include "agent/app/login_window_video.h"
#include "agent/app/testing/test_log.h"

namespace trd::agent::app {
namespace {

using shared::EncoderSettings;
using shared::HelperMessage;
using shared::SessionEnd;
using std::chrono::nanoseconds;

TEST(ArgumentsTest, OnlyTheExactListsSelectAMode) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Arguments::mode(V{}), HelperMode::userSession);
  EXPECT_EQ(Arguments::mode(V{"--login-window"}), HelperMode::loginWindow);
  EXPECT_EQ(Arguments::mode(V{"--self-check"}), HelperMode::selfCheck);
  EXPECT_EQ(Arguments::mode(V{"--grants-check"}), HelperMode::grantsCheck);
  EXPECT_EQ(Arguments::mode(V{"--screen-recording-check"}), HelperMode::screenRecordingCheck);
  for (const V& refused : {V{"--login-window", "x"}, V{"x", "--login-window"}, V{"-self-check"},
                           V{"--Self-Check"}, V{"--self-check=1"}, V{""}, V{" --self-check"}}) {
    EXPECT_EQ(Arguments::mode(refused), std::nullopt);
  }
}

TEST(CompositionTest, ExitLinesFollowTheTable) {
  const std::pair<SessionEnd, std::string> table[] = {
      {SessionEnd::closed, "Exiting with 0 (closed)."},
      {SessionEnd::refused, "Exiting with 0 (refused)."},
      {SessionEnd::versionMismatch, "Exiting with 6 (versionMismatch)."},
      {SessionEnd::protocolViolation, "Exiting with 7 (protocolViolation)."},
      {SessionEnd::disconnected, "Exiting with 1 (disconnected)."},
      {SessionEnd::noService, "Exiting with 4 (noService)."},
      {SessionEnd::accessDenied, "Exiting with 5 (accessDenied)."},
      {SessionEnd::untrustedServer, "Exiting with 3 (untrustedServer)."},
  };
  for (const auto& [end, line] : table) EXPECT_EQ(Composition::exitLine(end), line);
  EXPECT_EQ(Composition::describe({}), "none");
  EXPECT_EQ(Composition::describe(
                {shared::HelperFault::noH264Encoder, shared::HelperFault::accessibilityDenied}),
            "noH264Encoder, accessibilityDenied");
}

TEST(CompositionTest, FaultChangesAreLogged) {
  testing::TestLog log;
  shared::HelperHealthState health;
  Composition::logFaultChanges(health, log.log());
  health.change(
      {{shared::HelperFault::noH264Encoder, "a"}, {shared::HelperFault::captureUnavailable, "b"}},
      {});
  health.change({}, {"a", "b"});
  const auto entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0],
            (testing::LogEntry{"Warning", "Helper", "Faults: noH264Encoder, captureUnavailable."}));
  EXPECT_EQ(entries[1], (testing::LogEntry{"Information", "Helper", "Faults: none."}));
}

// A video that records what reaches it and completes stops when told.
struct FakeVideo final : shared::VideoStopping {
  std::vector<std::string> calls;
  std::vector<std::function<void()>> pendingStops;
  bool completeStops = true;
  void start(EncoderSettings s) override {
    calls.push_back("start " + std::to_string(s.targetBitrateBps));
  }
  void stop() override { calls.push_back("stop"); }
  void apply(EncoderSettings s) override {
    calls.push_back("apply " + std::to_string(s.targetBitrateBps));
  }
  void requestKeyframe() override { calls.push_back("keyframe"); }
  void stop(std::function<void()> then) override {
    calls.push_back("stop");
    if (completeStops) {
      then();
    } else {
      pendingStops.push_back(then);
    }
  }
};

TEST(VideoAfterFirstReportTest, HoldsTheLatestStartUntilTheReport) {
  testing::TestLog log;
  auto video = std::make_shared<FakeVideo>();
  std::function<void(bool)> report;
  auto held = VideoAfterFirstReport::Make(
      video, [&](std::function<void(bool)> cb) { report = cb; }, log.log());
  held->start({1000, 30});
  held->apply({2000, 30});
  held->requestKeyframe();
  EXPECT_TRUE(video->calls.empty());
  report(true);
  held->requestKeyframe();
  EXPECT_EQ(video->calls, (std::vector<std::string>{"start 2000", "keyframe"}));
  EXPECT_EQ(log.Messages("Video"),
            (std::vector<std::string>{"Video start held until the desktop is reported.",
                                      "Desktop reported: the held video start goes on."}));

  auto video2 = std::make_shared<FakeVideo>();
  testing::TestLog log2;
  auto dropped = VideoAfterFirstReport::Make(
      video2, [&](std::function<void(bool)> cb) { report = cb; }, log2.log());
  dropped->start({1000, 30});
  dropped->stop();
  report(false);
  dropped->start({1000, 30});
  EXPECT_TRUE(video2->calls.empty());
  EXPECT_TRUE(log2.Has("Desktop never reported: no video in this session."));
}

struct EndingFixture : ::testing::Test {
  testing::TestLog log;
  std::vector<std::string> order;
  std::shared_ptr<FakeVideo> video = std::make_shared<FakeVideo>();
  std::shared_ptr<shared::ManualDeadlineScheduler> clock =
      std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(1)));
  struct Releaser final : shared::InputInjecting {
    std::vector<std::string>* order;
    void inject(shared::InputEvent) override {}
    void releaseAll() override { order->push_back("release"); }
  };
  std::shared_ptr<UserSessionEnding> ending;
  std::shared_ptr<UserSessionEnding> Make() {
    auto releaser = std::make_shared<Releaser>();
    releaser->order = &order;
    return std::make_shared<UserSessionEnding>(
        releaser, video, [this] { order.push_back("desktop"); },
        [this] { order.push_back("close"); }, clock, log.log(),
        [this](int32_t code) { order.push_back("exit " + std::to_string(code)); },
        [this] { order.push_back("terminate"); });
  }
};

TEST_F(EndingFixture, SessionEndReleasesStopsAndExitsWithItsCode) {
  ending = Make();
  ending->sessionEnded(SessionEnd::closed);
  ending->sessionEnded(SessionEnd::disconnected);
  EXPECT_EQ(order, (std::vector<std::string>{"release", "desktop", "exit 0"}));
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(order.size(), 3u);
  EXPECT_TRUE(log.Has("Exiting with 0 (closed)."));
}

TEST_F(EndingFixture, SigtermClosesTheSessionAndDiesBySignalAfterAVideoStopThatNeverCame) {
  video->completeStops = false;
  ending = Make();
  ending->terminated();
  ending->terminated();
  ending->sessionEnded(SessionEnd::closed);
  EXPECT_EQ(order, (std::vector<std::string>{"close", "release", "desktop"}));
  clock->advance(std::chrono::milliseconds(999));
  EXPECT_EQ(order.size(), 3u);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(order.back(), "terminate");
  video->pendingStops.front()();  // a late stop finds nothing left to do
  EXPECT_EQ(order.size(), 4u);
  EXPECT_EQ(log.Messages("Helper"),
            (std::vector<std::string>{"Terminated: ending the session.",
                                      "Video did not stop within 1.0 seconds; ending anyway.",
                                      "Terminated: ending by SIGTERM."}));
}

// ---- login window ----

struct FakeOutbox final : shared::HelperPosting {
  std::vector<HelperMessage> posted;
  bool accept = true;
  bool post(HelperMessage m) override {
    if (!accept) return false;
    posted.push_back(std::move(m));
    return true;
  }
};

TEST(SignInBarrierTest, PassesUntilCloseThenPostsTheLastReport) {
  testing::TestLog log;
  auto outbox = std::make_shared<FakeOutbox>();
  SignInBarrier barrier(outbox, log.log());
  int first = 0;
  barrier.whenFirstReported([&] { ++first; });
  EXPECT_TRUE(barrier.post(HelperMessage::videoFormat(2, 2)));
  EXPECT_EQ(first, 0);
  EXPECT_TRUE(
      barrier.post(HelperMessage::desktopChanged(shared::InputDesktop::loginWindow, 4, false)));
  EXPECT_EQ(first, 1);
  EXPECT_TRUE(barrier.close());
  EXPECT_FALSE(barrier.close());
  EXPECT_FALSE(barrier.post(HelperMessage::videoFormat(2, 2)));
  EXPECT_EQ(outbox->posted.back(),
            HelperMessage::desktopChanged(shared::InputDesktop::loginWindow, 5, true));
  EXPECT_TRUE(log.Has("Desktop switch 5, the last of this login window."));
  SignInBarrier early(outbox, log.log());
  early.close();
  EXPECT_EQ(outbox->posted.back(),
            HelperMessage::desktopChanged(shared::InputDesktop::loginWindow, 1, true));
}

TEST(LoginWindowVideoTest, RunsOnlyWhileReportedOnTheConsoleAndNotSignedIn) {
  testing::TestLog log;
  auto outbox = std::make_shared<FakeOutbox>();
  auto barrier = std::make_shared<SignInBarrier>(outbox, log.log());
  auto video = std::make_shared<FakeVideo>();
  video->completeStops = false;  // the pipeline completes its stops later, on its queue
  auto finishStops = [&] {
    auto stops = std::exchange(video->pendingStops, {});
    for (auto& s : stops) s();
  };
  std::vector<bool> running;
  auto lw = LoginWindowVideo::Make(video, barrier, false, log.log(),
                                   [&](bool r) { running.push_back(r); });
  lw->apply({500, 30});  // before any start: ignored
  lw->start({1000, 30});
  barrier->post(HelperMessage::desktopChanged(shared::InputDesktop::loginWindow, 1, false));
  EXPECT_TRUE(video->calls.empty());  // off the console
  lw->consoleChanged(true);
  EXPECT_EQ(video->calls, (std::vector<std::string>{"start 1000"}));
  lw->consoleChanged(false);
  lw->apply({3000, 30});
  lw->consoleChanged(true);
  int done = 0;
  lw->stop([&] { ++done; });  // waits for every stop in flight
  EXPECT_EQ(done, 0);
  finishStops();
  EXPECT_EQ(done, 1);
  lw->stop([&] { ++done; });  // nothing stopping: at once
  EXPECT_EQ(done, 2);
  lw->start({1000, 30});
  lw->signIn();
  EXPECT_EQ(video->calls, (std::vector<std::string>{"start 1000", "stop", "start 3000", "stop",
                                                    "start 1000", "stop"}));
  EXPECT_EQ(running, (std::vector<bool>{true, false, true, false, true, false}));
  EXPECT_EQ(log.Messages("Video"),
            (std::vector<std::string>{"Video held: the login window is off the console.",
                                      "Video held: signed in."}));
  EXPECT_EQ(outbox->posted.back(),
            HelperMessage::desktopChanged(shared::InputDesktop::loginWindow, 2, true));
}

struct FakeLoginReader final : LoginWindowSessionReading {
  std::optional<LoginWindowReading> reading;
  std::optional<LoginWindowReading> read() override { return reading; }
};

TEST(SignInWatcherTest, LearnsTheLoginWindowUserAndReportsSignInOnce) {
  auto reader = std::make_shared<FakeLoginReader>();
  auto clock = std::make_shared<shared::ManualDeadlineScheduler>(
      shared::UptimeInstant(std::chrono::nanoseconds(1)));
  std::vector<LoginWindowState> seen;
  auto watcher = std::make_shared<SignInWatcher>(reader, clock, std::chrono::milliseconds(200),
                                                 [&](LoginWindowState s) { seen.push_back(s); });
  reader->reading = LoginWindowReading{true, std::nullopt};
  watcher->start();
  clock->advance(std::chrono::nanoseconds());
  EXPECT_TRUE(seen.empty());
  reader->reading = LoginWindowReading{true, "root"};
  clock->advance(std::chrono::milliseconds(200));
  reader->reading = LoginWindowReading{false, "root"};
  clock->advance(std::chrono::milliseconds(400));
  reader->reading = std::nullopt;
  clock->advance(std::chrono::milliseconds(200));
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(seen, (std::vector<LoginWindowState>{LoginWindowState::onConsole,
                                                 LoginWindowState::offConsole,
                                                 LoginWindowState::signedIn}));
  EXPECT_EQ(clock->pendingCount(), 0);
}

// The connect loop with scripted attempts.
struct AgentFixture : ::testing::Test {
  testing::TestLog log;
  std::shared_ptr<shared::ManualDeadlineScheduler> clock =
      std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(1'000'000'000)));
  std::vector<shared::UptimeInstant> attempts;
  std::vector<int> exits;
  std::optional<SessionEnd> next = SessionEnd::noService;
  std::shared_ptr<LoginWindowAgent> agent = std::make_shared<LoginWindowAgent>(
      [this](std::shared_ptr<shared::HelperOutbox>) {
        attempts.push_back(clock->now());
        return shared::HelperConnection::Opened{nullptr, next};
      },
      [](std::shared_ptr<shared::HelperOutbox>, bool) { return LoginWindowSessionParts{}; },
      [](auto, const auto&, auto) {}, clock,
      [this](shared::HelperExitCode c) { exits.push_back(static_cast<int>(c)); }, log.log());
};

TEST_F(AgentFixture, RetriesBackOffAndAreLoggedOnce) {
  agent->start();
  clock->advance(std::chrono::nanoseconds());
  for (int i = 0; i < 5; ++i) clock->advance(std::chrono::seconds(2));
  ASSERT_GE(attempts.size(), 5u);
  const int64_t gaps[] = {250, 500, 1000, 2000};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(attempts[i + 1] - attempts[i])
                  .count(),
              gaps[i])
        << i;
  }
  EXPECT_EQ(
      log.Messages("LoginWindow"),
      (std::vector<std::string>{
          "Not connected (noService); trying again, unlogged here until a session is accepted."}));
  next = SessionEnd::versionMismatch;
  clock->advance(std::chrono::seconds(2));
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(exits, (std::vector<int>{6}));
}

TEST_F(AgentFixture, SignInWithoutASessionExitsAtOnceAndOnlyOnce) {
  agent->start();
  agent->signIn("SIGTERM");
  agent->signIn("SIGTERM");
  clock->advance(std::chrono::seconds(5));
  EXPECT_TRUE(attempts.empty());
  EXPECT_EQ(exits, (std::vector<int>{0}));
  EXPECT_TRUE(log.Has("Signed in (SIGTERM): capture stops."));
}

}  // namespace
}  // namespace trd::agent::app
