// Runs of the agent program: its command line, and the user-session agent on
// Xvfb against a daemon end of "helper.sock", checked event by event by an X
// client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "agent/app/testing/helper_program.h"
#include "platform/input/testing/x_event_recorder.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::agent::app {
namespace {

using base::testing::WaitUntil;
using platform::input::testing::RecordedEvent;
using testing::AgentProcess;
using testing::FakeDaemon;
namespace pb = testing::pb;
using Type = RecordedEvent::Type;

int ExitCodeOf(const std::optional<int>& status) {
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

TEST(HelperProgramArguments, RefusedCommandLinesExit2WithoutEchoingThem) {
  const std::vector<std::vector<std::string>> refused = {{"--login-window", "--self-check"},
                                                         {"--self-check", "--self-check"},
                                                         {"-login-window"},
                                                         {"--LOGIN-WINDOW"},
                                                         {"--login-window=yes"},
                                                         {""},
                                                         {"secret-token-123"}};
  const int counts[] = {2, 2, 1, 1, 1, 1, 1};
  for (size_t i = 0; i < refused.size(); ++i) {
    AgentProcess agent(refused[i], "");
    EXPECT_EQ(ExitCodeOf(agent.Wait()), 2) << i;
    const std::string log = agent.Log();
    EXPECT_NE(log.find("Error  " + std::to_string(agent.pid()) +
                       "  Helper  Arguments refused: " + std::to_string(counts[i]) + " given."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("secret-token"), std::string::npos);
  }
}

TEST(HelperProgramArguments, GrantChecksPrintTheirOneLine) {
  testing::AllowedGrants grants;
  AgentProcess both({"--grants-check"}, "", {grants.environment()});
  EXPECT_EQ(ExitCodeOf(both.Wait()), 0);
  EXPECT_EQ(both.Output(), "1 1\n");
  std::filesystem::remove(grants.folder() + "/screen-recording");
  AgentProcess one({"--screen-recording-check"}, "", {grants.environment()});
  EXPECT_EQ(ExitCodeOf(one.Wait()), 0);
  EXPECT_EQ(one.Output(), "0\n");
}

TEST(HelperProgramArguments, NoDaemonEndsAsNoService) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testing::EnterPrivateSystemPaths());
  AgentProcess agent({}, "");
  EXPECT_EQ(ExitCodeOf(agent.Wait()), 4);
  EXPECT_TRUE(agent.LogHas("Exiting with 4 (noService)."));
}

// What every run of the agent program on Xvfb holds; the agent goes first, the display last.
struct AgentOnXvfb : ::testing::Test {
  // An input message for the agent, stamped with a desktop sequence.
  static pb::ServiceToHelper Input(uint32_t sequence) {
    pb::ServiceToHelper m;
    m.set_desktop_sequence(sequence);
    return m;
  }

  // As root in private system paths (skipped without root): Xvfb, its event recorder, the fake
  // daemon and the agent program with `arguments`.
  void StartAgent(std::vector<std::string> arguments) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    ASSERT_TRUE(testing::EnterPrivateSystemPaths());
    xvfb = platform::screen::testing::XvfbServer::Start(640, 480);
    ASSERT_TRUE(xvfb);
    recorder = std::make_unique<platform::input::testing::XEventRecorder>(xvfb->display());
    ASSERT_TRUE(recorder->ok());
    daemon = std::make_unique<FakeDaemon>(/*daemonChannel=*/true);
    ASSERT_TRUE(daemon->ok());
    agent = std::make_unique<AgentProcess>(std::move(arguments), xvfb->display(),
                                           std::vector<std::string>{grants.environment()});
  }

  testing::AllowedGrants grants;
  std::unique_ptr<platform::screen::testing::XvfbServer> xvfb;
  std::unique_ptr<platform::input::testing::XEventRecorder> recorder;
  std::unique_ptr<FakeDaemon> daemon;
  std::unique_ptr<AgentProcess> agent;
};

struct UserSessionRun : AgentOnXvfb {
  void SetUp() override {
    StartAgent({});
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(daemon->Accept());
  }

  // The first desktop report: sequence 1, unlocked.
  void ExpectFirstDesktop() {
    auto first = daemon->Next();
    ASSERT_TRUE(first && first->has_desktop_changed()) << agent->Log();
    EXPECT_EQ(first->desktop_changed().sequence(), 1u);
    EXPECT_TRUE(first->desktop_changed().has_screen_locked());
    EXPECT_FALSE(first->desktop_changed().screen_locked());
  }
};

TEST_F(UserSessionRun, ReportsTheDesktopStreamsVideoInjectsInputAndEndsOnSigterm) {
  ExpectFirstDesktop();

  pb::ServiceToHelper start;
  start.mutable_start_video()->mutable_settings()->set_target_bitrate_bps(2'000'000);
  start.mutable_start_video()->mutable_settings()->set_max_frame_rate(30);
  ASSERT_TRUE(daemon->Send(start));
  auto format = daemon->Next();
  ASSERT_TRUE(format && format->has_video_format()) << agent->Log();
  EXPECT_EQ(format->video_format().width(), 640u);
  EXPECT_EQ(format->video_format().height(), 480u);
  auto frame = daemon->Next();
  ASSERT_TRUE(frame && frame->has_video_frame());
  EXPECT_TRUE(frame->video_frame().keyframe());
  EXPECT_GT(frame->video_frame().access_unit().size(), 0u);

  // Input: a move, a right click, a wheel notch, a key, a text outside the
  // layout; a key stamped with an old desktop is dropped.
  auto move = Input(1);
  move.mutable_pointer_move()->set_x(65535);
  move.mutable_pointer_move()->set_y(0);
  daemon->Send(move);
  for (bool pressed : {true, false}) {
    auto button = Input(1);
    button.mutable_pointer_button()->set_button(pb::MOUSE_BUTTON_RIGHT);
    button.mutable_pointer_button()->set_pressed(pressed);
    daemon->Send(button);
  }
  auto wheel = Input(1);
  wheel.mutable_pointer_wheel()->set_delta_y(120);
  daemon->Send(wheel);
  auto stale = Input(0);
  stale.mutable_key_input()->set_scan_code(0x2D);  // X
  stale.mutable_key_input()->set_pressed(true);
  daemon->Send(stale);
  for (bool pressed : {true, false}) {
    auto key = Input(1);
    key.mutable_key_input()->set_scan_code(0x1E);  // A
    key.mutable_key_input()->set_pressed(pressed);
    daemon->Send(key);
  }
  auto text = Input(1);
  text.mutable_text_input()->set_text("Zé€😀\t!");
  daemon->Send(text);

  const auto buttons = recorder->WaitFor(4, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 4u) << agent->Log();
  EXPECT_EQ(buttons[0].button, 3);
  EXPECT_EQ(buttons[0].x, 639);
  EXPECT_EQ(buttons[0].y, 0);
  EXPECT_EQ(buttons[1].type, Type::kButtonRelease);
  EXPECT_EQ(buttons[2].button, 4);  // one notch up
  // Shifted characters come with Shift pressed around them, so the whole text is waited for
  // rather than a count of key events.
  EXPECT_TRUE(WaitUntil([&] { return recorder->TypedText() == "aZé€😀!"; }))
      << recorder->TypedText();
  const auto keys = recorder->WaitFor(14, {Type::kKeyPress, Type::kKeyRelease});
  for (const auto& e : recorder->Events()) EXPECT_TRUE(e.from_xtest);
  EXPECT_EQ(std::count_if(keys.begin(), keys.end(),
                          [](const RecordedEvent& e) {
                            return e.type == Type::kKeyPress && e.keycode == 23;
                          }),
            1);  // the tab

  // Video stops on StopVideo: every frame the agent handed over arrives, and
  // nothing after them.
  pb::ServiceToHelper stop;
  stop.mutable_stop_video();
  daemon->Send(stop);
  ASSERT_TRUE(agent->LogHas("Video stopped: ")) << agent->Log();
  std::smatch counted;
  const std::string stop_log = agent->Log();
  ASSERT_TRUE(
      std::regex_search(stop_log, counted, std::regex("Video stopped: (\\d+) frames sent")));
  const int64_t sent = std::stoll(counted[1]);
  int64_t frames = 1;  // the one read above
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& m : daemon->Drain()) frames += m.has_video_frame();
    return frames >= sent;
  })) << frames
      << " of " << sent << " frames arrived";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(daemon->Drain().empty());

  ASSERT_EQ(::kill(agent->pid(), SIGTERM), 0);
  const auto status = agent->Wait(std::chrono::seconds(5));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << agent->Log();
  const std::string log = agent->Log();
  const size_t terminated = log.find("Helper  Terminated: ending the session.");
  const size_t ended = log.find("Ipc  Session ended: closed.");
  const size_t last = log.find("Helper  Terminated: ending by SIGTERM.");
  ASSERT_NE(terminated, std::string::npos) << log;
  ASSERT_NE(ended, std::string::npos) << log;
  ASSERT_NE(last, std::string::npos) << log;
  EXPECT_LT(terminated, ended);
  EXPECT_LT(ended, last);
  EXPECT_EQ(log.find("Exiting with"), std::string::npos);
  // The daemon's channel took every message the agent sent and saw it close.
  if (FakeDaemon::HasDaemonChannel()) {
    WaitUntil([&] { return !daemon->ChannelEnd().empty(); });
    EXPECT_EQ(daemon->ChannelEnd(), "Closed");
  }
}

TEST_F(UserSessionRun, FollowsTheScreenLockAndDropsTheOldDesktopsInput) {
  ExpectFirstDesktop();
  auto write_lock = [](const char* state) {
    std::ofstream("/run/com.qk.vrx.remote-desktop/screen-lock.part") << state << "\n";
    std::filesystem::rename("/run/com.qk.vrx.remote-desktop/screen-lock.part",
                            "/run/com.qk.vrx.remote-desktop/screen-lock");
  };
  write_lock("locked");
  auto locked = daemon->Next();
  ASSERT_TRUE(locked && locked->has_desktop_changed()) << agent->Log();
  EXPECT_EQ(locked->desktop_changed().sequence(), 2u);
  EXPECT_TRUE(locked->desktop_changed().screen_locked());
  auto old = Input(1);
  old.mutable_key_input()->set_scan_code(0x1E);
  old.mutable_key_input()->set_pressed(true);
  daemon->Send(old);
  write_lock("unlocked");
  auto unlocked = daemon->Next();
  ASSERT_TRUE(unlocked && unlocked->has_desktop_changed()) << agent->Log();
  EXPECT_EQ(unlocked->desktop_changed().sequence(), 3u);
  EXPECT_FALSE(unlocked->desktop_changed().screen_locked());
  auto current = Input(3);
  current.mutable_key_input()->set_scan_code(0x30);  // B
  current.mutable_key_input()->set_pressed(true);
  daemon->Send(current);
  // Input is injected in order: the stale key, had it gone through, would
  // come first.
  recorder->WaitFor(1, {Type::kKeyPress});
  EXPECT_EQ(recorder->TypedText(), "b");
  // The stale input may reach the agent before or after it has seen the unlock; either way
  // its drop is counted and logged at the next desktop switch at the latest.
  write_lock("locked");
  auto relocked = daemon->Next();
  ASSERT_TRUE(relocked && relocked->has_desktop_changed()) << agent->Log();
  EXPECT_EQ(relocked->desktop_changed().sequence(), 4u);
  EXPECT_TRUE(agent->LogHas("Dropped 1 input messages: another desktop's, or too many waiting."))
      << agent->Log();
}

TEST_F(UserSessionRun, TheDaemonsCloseEndsWithExitZeroAndReleasesHeldInput) {
  ExpectFirstDesktop();
  auto press = Input(1);
  press.mutable_key_input()->set_scan_code(0x2A);  // Left Shift, held
  press.mutable_key_input()->set_pressed(true);
  daemon->Send(press);
  ASSERT_EQ(recorder->WaitFor(1, {Type::kKeyPress}).size(), 1u);
  daemon->Close();
  EXPECT_EQ(ExitCodeOf(agent->Wait()), 0) << agent->Log();
  EXPECT_TRUE(agent->LogHas("Exiting with 0 (closed)."));
  const auto released = recorder->WaitFor(1, {Type::kKeyRelease});
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(released[0].keycode, 50);
}

}  // namespace
}  // namespace trd::agent::app

namespace trd::agent::app {
namespace {

struct LoginWindowRun : AgentOnXvfb {
  void SetUp() override { StartAgent({"--login-window"}); }
  void AcceptAndExpectDesktop() {
    ASSERT_TRUE(daemon->Accept()) << agent->Log();
    auto first = daemon->Next();
    ASSERT_TRUE(first && first->has_desktop_changed()) << agent->Log();
    EXPECT_EQ(first->desktop_changed().desktop(), pb::INPUT_DESKTOP_WINLOGON);
    EXPECT_FALSE(first->desktop_changed().screen_locked());
    // The HID devices take input once the login window has the console.
    ASSERT_TRUE(agent->LogHas("The login window is on the console.")) << agent->Log();
    ASSERT_TRUE(agent->LogHas("The virtual HID keyboard and pointer are ready")) << agent->Log();
  }
  static void WriteRootFile(const std::string& path, const std::string& text) {
    std::ofstream(path + ".part") << text;
    std::filesystem::rename(path + ".part", path);
  }
};

TEST_F(LoginWindowRun, ServesVideoAndHidInputReconnectsAndExitsZeroAtSignIn) {
  AcceptAndExpectDesktop();
  pb::ServiceToHelper start;
  start.mutable_start_video()->mutable_settings()->set_target_bitrate_bps(1'000'000);
  start.mutable_start_video()->mutable_settings()->set_max_frame_rate(10);
  daemon->Send(start);
  auto format = daemon->Next();
  ASSERT_TRUE(format && format->has_video_format()) << agent->Log();
  auto frame = daemon->Next();
  ASSERT_TRUE(frame && frame->has_video_frame());

  auto move = Input(1);
  move.mutable_pointer_move()->set_x(32768);
  move.mutable_pointer_move()->set_y(32768);
  daemon->Send(move);
  for (bool pressed : {true, false}) {
    auto button = Input(1);
    button.mutable_pointer_button()->set_button(pb::MOUSE_BUTTON_LEFT);
    button.mutable_pointer_button()->set_pressed(pressed);
    daemon->Send(button);
  }
  for (bool pressed : {true, false}) {
    auto key = Input(1);
    key.mutable_key_input()->set_scan_code(0x30);  // B
    key.mutable_key_input()->set_pressed(pressed);
    daemon->Send(key);
  }
  const auto buttons = recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 2u) << agent->Log();
  EXPECT_EQ(buttons[0].button, 1);
  EXPECT_NEAR(buttons[0].x, 319.5, 1);
  EXPECT_NEAR(buttons[0].y, 239.5, 1);
  recorder->WaitFor(2, {Type::kKeyPress, Type::kKeyRelease});
  EXPECT_EQ(recorder->TypedText(), "b");
  for (const auto& e : recorder->Events()) EXPECT_TRUE(e.from_xtest);

  // The daemon's close is no reason to exit: the agent connects again.
  daemon->Close();
  AcceptAndExpectDesktop();
  EXPECT_TRUE(agent->LogHas("LoginWindow  Session ended (closed) after ")) << agent->Log();

  WriteRootFile("/run/com.qk.vrx.remote-desktop/console-user", "Name=alice\nUID=1000\nSession=5\n");
  std::optional<pb::HelperToService> last;
  while (auto m = daemon->Next(std::chrono::seconds(3))) {
    if (m->has_desktop_changed()) last = m;
  }
  ASSERT_TRUE(last) << agent->Log();
  EXPECT_EQ(last->desktop_changed().sequence(), 2u);
  EXPECT_TRUE(last->desktop_changed().screen_locked());
  EXPECT_EQ(ExitCodeOf(agent->Wait()), 0) << agent->Log();
  const std::string log = agent->Log();
  EXPECT_NE(log.find("Signed in (the session dictionary says so): capture stops."),
            std::string::npos);
  EXPECT_NE(log.find("Desktop switch 2, the last of this login window."), std::string::npos);
  EXPECT_NE(log.find("LoginWindow  Exiting with 0."), std::string::npos);
}

TEST_F(LoginWindowRun, AHungHidReportEndsTheAgentWithExitOne) {
  AcceptAndExpectDesktop();
  WriteRootFile("/run/com.qk.vrx.remote-desktop/virtual-hid-switches", "hang-on-report keyboard\n");
  auto key = Input(1);
  key.mutable_key_input()->set_scan_code(0x30);
  key.mutable_key_input()->set_pressed(true);
  daemon->Send(key);
  EXPECT_EQ(ExitCodeOf(agent->Wait(std::chrono::seconds(5))), 1) << agent->Log();
  const std::string log = agent->Log();
  EXPECT_NE(log.find("A report to the virtual HID keyboard didn't finish within seconds(1)"),
            std::string::npos);
  EXPECT_NE(log.find("LoginWindow  Exiting with 1."), std::string::npos);
}

// The retries' back-off and their one log line are timed on a manual clock in the composition's
// test (RetriesBackOffAndAreLoggedOnce); here the program, with nobody listening at first, says
// so once and connects when a daemon comes, whatever number of tries that took.
TEST_F(LoginWindowRun, NoDaemonMeansQuietRetriesAndSigtermIsASignIn) {
  daemon.reset();  // nobody listens
  EXPECT_TRUE(agent->LogHas(
      "Not connected (noService); trying again, unlogged here until a session is accepted."));
  daemon = std::make_unique<FakeDaemon>(/*daemonChannel=*/true);
  ASSERT_TRUE(daemon->Accept()) << agent->Log();
  const std::string log = agent->Log();
  size_t n = 0;
  for (size_t at = log.find("Not connected"); at != std::string::npos;
       at = log.find("Not connected", at + 1))
    ++n;
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(agent->LogHas("Connected after "));
  ::kill(agent->pid(), SIGTERM);
  EXPECT_EQ(ExitCodeOf(agent->Wait()), 0) << agent->Log();
  EXPECT_NE(agent->Log().find("Signed in (SIGTERM): capture stops."), std::string::npos);
}

}  // namespace
}  // namespace trd::agent::app
