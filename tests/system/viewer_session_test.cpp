// The viewer session with every real part: the test host (the daemon's own composition with a
// test signalling part in the place of the relay) installed in the bundle layout, the real
// agent on Xvfb launched through the service-manager stand-ins, headless Chromium as the
// viewer, an X client that records the input the agent injects and another that draws a
// counter on the screen. Runs as root in a private mount namespace and a private network with
// only loopback (viewer_session.sh); the cases run in order over one display.
#include "tools/harness/viewer_harness.h"

namespace trd::system_test {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

const std::vector<std::string> kAll = {"view", "control", "clipboard", "ctrlAltDel"};

// A press and a release of a button at a place of the screen (0 to 1 across and down).
void Click(Session& session, double x, double y, const std::string& button) {
  for (bool down : {true, false}) {
    session.Send(
        "input",
        {{"type", "pointerButton"}, {"x", x}, {"y", y}, {"button", button}, {"down", down}});
  }
}

class ViewerSessionSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World();
    World& w = *g_world;
    if (!w.CanRun()) return;
    w.Install();
    w.xvfb = platform::screen::testing::XvfbServer::Start(kWidth, kHeight);
    if (!w.xvfb) {
      w.skip = "Xvfb can't start";
      return;
    }
    w.recorder = std::make_unique<platform::input::testing::XEventRecorder>(w.xvfb->display());
    w.counter = std::make_unique<ScreenCounter>(w.xvfb->display(), kWidth);
    w.viewer = std::make_unique<Viewer>();
    std::string why;
    if (!w.viewer->Start(&why)) w.skip = why;
  }
  static void TearDownTestSuite() {
    if (g_world->host) g_world->host->Kill();
    g_world->StopLaunchd();
    if (g_world->viewer) g_world->viewer->Stop();
    delete g_world;
    g_world = nullptr;
  }
  void SetUp() override {
    if (!g_world->skip.empty()) GTEST_SKIP() << g_world->skip;
  }
  void TearDown() override {
    if (g_world->skip.empty()) World::ExpectNoSanitizerReports();
  }
  World& world() { return *g_world; }

  // A daemon for the console as it stands; the agent connected unless nobody runs one.
  void StartHost(bool agent_expected = true) {
    if (world().host) world().host->Stop();
    world().host = std::make_unique<TestHost>();
    const size_t mark = DaemonLog::Mark();
    world().host->Start();
    if (agent_expected) {
      ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[(508|527)\\]", 1, mark))
          << ReadFile(kLog);
    }
  }
};

TEST_F(ViewerSessionSystem, RequestsAreDeclinedWhileTheAuditTrailIsntRecording) {
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  // The audit folder can't be written: the trail isn't recording.
  const std::string audit = std::string(kDb) + "/audit";
  fs::create_directories(audit);
  fs::permissions(kDb, fs::perms(0755));
  fs::permissions(audit, fs::perms(0700));
  ASSERT_EQ(::mount("tmpfs", audit.c_str(), "tmpfs", MS_RDONLY, "mode=0700"), 0)
      << std::strerror(errno);
  StartHost();
  Session session(world(), kAll);
  EXPECT_FALSE(session.Request());
  EXPECT_EQ(Str(session.Declined(), "reason"), "AuditUnavailable");
  EXPECT_FALSE(session.Declined().contains("retryMs"));
  // The trail still takes the decline into its queue, for when it can write again.
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session request was declined: AuditUnavailable\\."),
            1u);
  EXPECT_EQ(world().host->Stop(), 0);
  ASSERT_EQ(::umount(audit.c_str()), 0);
}

TEST_F(ViewerSessionSystem, AtTheLoginWindowWithoutAnAgentARequestIsDeclined) {
  SignIn(std::nullopt, world().xvfb->display());
  StartHost(/*agent_expected=*/false);
  Session session(world(), kAll);
  EXPECT_FALSE(session.Request());
  EXPECT_EQ(Str(session.Declined(), "reason"), "HelperNotRunning");
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session request was declined: HelperNotRunning\\.",
                                 1, session.LogMark()));
  // The trail writes its record on its own queue, after the decline was told.
  std::vector<json::object> declined;
  ASSERT_TRUE(WaitUntil(
      [&] {
        declined = AuditRecordsOf("sessionDeclined", session.Id());
        return !declined.empty();
      },
      base::testing::kGenerous, 20ms));
  EXPECT_EQ(declined.size(), 1u);
  EXPECT_EQ(Str(declined.back(), "reason"), "helperNotRunning");
}

TEST_F(ViewerSessionSystem, AtTheLoginWindowOnlyMovesClicksAndKeysArriveAndSwitchesAreTold) {
  // The login window's agent, run by the service-manager stand-in.
  const size_t mark = DaemonLog::Mark();
  world().StartLaunchd();
  ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[527\\]", 1, mark)) << ReadFile(kLog);
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());

  // The screen streams at its size, and the page reads the counter drawn on it.
  const auto frames = session.Frames([](const auto& f) { return f.size() >= 10; });
  ASSERT_GE(frames.size(), 10u) << session.Tail();
  for (const auto& f : frames) {
    EXPECT_EQ(Int(f, "width"), kWidth);
    EXPECT_EQ(Int(f, "height"), kHeight);
  }
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                          [](const auto& f) { return f.at("valid").as_bool(); }));

  // At the login window a move, a click and a key arrive; a wheel and a text don't.
  world().recorder->Clear();
  session.Send("input", {{"type", "text"}, {"text", "nope"}});
  session.Send("input", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 120}});
  session.Send("input", {{"type", "pointerMove"}, {"x", 0.5}, {"y", 0.75}});
  Click(session, 0.5, 0.75, "left");
  session.Send("input", {{"type", "key"}, {"code", "KeyQ"}, {"down", true}});
  session.Send("input", {{"type", "key"}, {"code", "KeyQ"}, {"down", false}});
  const auto keys = world().recorder->WaitFor(2, {Type::kKeyPress, Type::kKeyRelease});
  ASSERT_EQ(keys.size(), 2u) << session.Tail();
  EXPECT_EQ(keys[0].text, "q");
  const auto buttons = world().recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].button, 1);
  EXPECT_NEAR(buttons[0].x, kWidth / 2, 1);
  EXPECT_NEAR(buttons[0].y, kHeight * 3 / 4, 1);
  for (const auto& e : world().recorder->Events()) {
    EXPECT_NE(e.button, 4) << "no wheel at the login window";
    EXPECT_NE(e.text, "n") << "no text at the login window";
  }

  // A user signs in: the viewer is told the video pauses, and once the user's agent sends
  // its first frame, that the switch is over; the session is bound to the user's account.
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  auto switching = session.Message("control", "\"desktopSwitching\"");
  ASSERT_TRUE(switching) << session.Tail();
  EXPECT_NE(Str(*switching, "head").find("\"to\":\"account\""), std::string::npos);
  EXPECT_TRUE(session.Message("control", "\"desktopSwitched\"")) << session.Tail();
  auto bound = [&](uint32_t uid) {
    return WaitUntil([&] {
      for (const auto& r : AuditRecords("sessionBound")) {
        if (Str(r, "sessionId") == session.Id() && Str(r, "accountSid") == AccountOf(uid)) {
          return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(bound(kUserA)) << session.Tail();
  const uint32_t before = world().counter->Value();
  auto later = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > before;
    });
  });
  EXPECT_FALSE(later.empty()) << "the session goes on after the switch" << session.Tail();

  // From one user to another: the same again, bound to the second account.
  SignIn(std::pair{kUserB, kSessionB}, world().xvfb->display());
  EXPECT_TRUE(session.Message("control", "\"desktopSwitching\"")) << session.Tail();
  EXPECT_TRUE(session.Message("control", "\"desktopSwitched\"")) << session.Tail();
  EXPECT_TRUE(bound(kUserB)) << session.Tail();
  // The login window's agent was ended when the user signed in.
  world().StopLaunchd();

  session.Send("control", {{"type", "end"}});
  session.ExpectEnded("ViewerLeft", "the viewer's end message");
}

TEST_F(ViewerSessionSystem, SignedInTheViewersInputClipboardAndCtrlAltDelGoWhereTheyShould) {
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  StartHost();
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  auto hello = session.Message("control", "\"hello\"", 1s);  // already read by Connect
  (void)hello;

  // Pointer, a shortcut with a modifier, keys, and a text outside the keyboard layout.
  world().recorder->Clear();
  session.Send("input", {{"type", "pointerMove"}, {"x", 0.25}, {"y", 0.5}});
  Click(session, 0.25, 0.5, "right");
  for (const auto& [code, down] : std::vector<std::pair<std::string, bool>>{
           {"ControlLeft", true}, {"KeyC", true}, {"KeyC", false}, {"ControlLeft", false}}) {
    session.Send("input", {{"type", "key"}, {"code", code}, {"down", down}});
  }
  session.Send("input", {{"type", "text"}, {"text", "Zé€😀ж"}});
  const auto buttons = world().recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 2u) << session.Tail();
  EXPECT_EQ(buttons[0].button, 3);
  EXPECT_NEAR(buttons[0].x, kWidth / 4, 1);
  EXPECT_NEAR(buttons[0].y, kHeight / 2, 1);
  const auto keys = world().recorder->WaitFor(14, {Type::kKeyPress, Type::kKeyRelease});
  ASSERT_GE(keys.size(), 4u) << session.Tail();
  const auto c_press = std::find_if(keys.begin(), keys.end(), [](const RecordedEvent& e) {
    return e.type == Type::kKeyPress && e.text == "c";
  });
  ASSERT_NE(c_press, keys.end());
  EXPECT_EQ(c_press->modifiers & 4u, 4u) << "Control held with C";
  // Shifted characters come with Shift pressed around them: the whole text is waited for.
  EXPECT_TRUE(WaitUntil([&] { return world().recorder->TypedText() == "cZé€😀ж"; }))
      << world().recorder->TypedText();
  for (const auto& e : world().recorder->Events()) EXPECT_TRUE(e.from_xtest);

  // The viewer's clipboard at the limit reaches the local side; one unit over is given up.
  auto& driver = world().viewer->Driver();
  driver.Request({{"op", "sendClipboard"}, {"textId", 1}, {"fill", "a"}, {"units", 1'048'576}});
  auto local =
      world().host->events.Wait(Ev("local"), base::testing::kGenerous, session.EventMark());
  ASSERT_TRUE(local) << session.Tail();
  EXPECT_EQ(Int(*local, "units"), 1'048'576);
  auto sent = session.Message("clipboard", "\"clipboardResult\"");
  ASSERT_TRUE(sent);
  EXPECT_NE(Str(*sent, "head").find("\"outcome\":\"sent\""), std::string::npos);
  driver.Request({{"op", "sendClipboard"}, {"textId", 2}, {"fill", "a"}, {"units", 1'048'577}});
  auto too_large = session.Message("clipboard", "\"clipboardResult\"");
  ASSERT_TRUE(too_large);
  EXPECT_NE(Str(*too_large, "head").find("\"outcome\":\"tooLarge\""), std::string::npos);
  EXPECT_TRUE(DaemonLog::WaitFor(
      "\\[402\\] Clipboard from the viewer: over the limit at [0-9]+ bytes, given up\\.", 1,
      session.LogMark()));

  // Local text at the limit reaches the viewer; one unit over isn't passed on.
  const size_t events = world().host->events.Size();
  world().host->Send({{"op", "localClipboard"}, {"fill", "€"}, {"units", 1'048'576 / 3}});
  auto taken = world().host->events.Wait(Ev("fromLocal"), base::testing::kGenerous, events);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->at("taken").as_bool());
  auto arrived = driver.WaitEvent([](const auto& e) { return Str(e, "ev") == "clipboard"; },
                                  base::testing::kGenerous);
  ASSERT_TRUE(arrived) << session.Tail();
  EXPECT_EQ(Int(*arrived, "units"), 1'048'576 / 3);
  const size_t again = world().host->events.Size();
  world().host->Send({{"op", "localClipboard"}, {"fill", "a"}, {"units", 1'048'577}});
  auto refused = world().host->events.Wait(Ev("fromLocal"), base::testing::kGenerous, again);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->at("taken").as_bool());

  // Ctrl-Alt-Del: this platform has no secure attention sequence to send.
  session.Send("control", {{"type", "ctrlAltDel"}});
  auto result = session.Message("control", "\"ctrlAltDelResult\"");
  ASSERT_TRUE(result) << session.Tail();
  EXPECT_NE(Str(*result, "head").find("\"outcome\":\"unavailable\""), std::string::npos);
  EXPECT_TRUE(
      DaemonLog::WaitFor("\\[402\\] Ctrl\\+Alt\\+Del: Unavailable\\.", 1, session.LogMark()));

  // Another request while this one runs is declined as busy, and this one goes on.
  Session second(world(), kAll);
  const size_t busy_mark = world().host->events.Size();
  world().host->Send({{"op", "request"},
                      {"sessionId", "busy-1"},
                      {"viewerId", "other"},
                      {"operations", json::array{"view"}}});
  auto busy =
      world().host->events.Wait(Ev("declined", "busy-1"), base::testing::kGenerous, busy_mark);
  ASSERT_TRUE(busy);
  EXPECT_EQ(Str(*busy, "reason"), "Busy");

  // The agent killed mid-session: it is launched again, and the video goes on from a keyframe.
  const size_t before_kill = DaemonLog::Mark();
  const std::string log = ReadFile(kLog);
  const std::regex connected("HelperSupervisorService\\[508\\] Session helper ([0-9]+)");
  std::vector<std::string> pids;
  for (std::sregex_iterator it(log.begin(), log.end(), connected); it != std::sregex_iterator();
       ++it) {
    pids.push_back((*it)[1]);
  }
  ASSERT_FALSE(pids.empty());
  ASSERT_EQ(::kill(std::stoi(pids.back()), SIGKILL), 0);
  ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[508\\]", 1, before_kill))
      << session.Tail();
  const uint32_t counted = world().counter->Value();
  auto resumed = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > counted;
    });
  });
  ASSERT_FALSE(resumed.empty()) << session.Tail();
  EXPECT_GE(DaemonLog::Count("VideoRelay\\[802\\]", session.LogMark()), 2u)
      << "a first frame after each start";

  // The viewer closes its page's connection: the session ends once, as the viewer left.
  driver.Request({{"op", "close"}});
  session.ExpectEnded("ViewerLeft", "the connection went Closed|its [a-z]+ channel closed");
  EXPECT_TRUE(DaemonLog::WaitFor(
      "\\[402\\] The viewer's input: [0-9]+ sent, 0 held back, 0 not delivered\\.", 1,
      session.LogMark()));
}

TEST_F(ViewerSessionSystem, AKilledBrowserEndsTheSessionOnce) {
  {
    Session session(world(), {"view"});
    ASSERT_NO_FATAL_FAILURE(session.Connect());
    world().viewer->Driver().Request({{"op", "kill"}});
    ASSERT_TRUE(world().host->events.Wait(Ev("gone"), 60s, session.EventMark())) << session.Tail();
    const bool failed =
        DaemonLog::Count("The session ended: ConnectionFailed \\(the connection went Failed\\)",
                         session.LogMark()) == 1;
    session.ExpectEnded(
        failed ? "ConnectionFailed" : "ViewerLeft",
        failed ? "the connection went Failed"
               : "the connection went (Disconnected|Closed)|its [a-z]+ channel closed");
  }
  // A new browser for the cases that follow.
  world().viewer->Stop();
  world().viewer = std::make_unique<Viewer>();
  std::string why;
  ASSERT_TRUE(world().viewer->Start(&why)) << why;
}

TEST_F(ViewerSessionSystem, ALocalCloseEndsTheSessionAndKeepsNewOnesOutUntilReopened) {
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  world().host->Send({{"op", "close"}, {"session", kSessionA}, {"account", AccountOf(kUserA)}});
  auto notice = session.Message("control", "\"sessionEnded\"");
  ASSERT_TRUE(notice) << session.Tail();
  EXPECT_NE(Str(*notice, "head").find("\"reason\":\"localClose\""), std::string::npos);
  session.ExpectEnded("LocalClose");

  Session declined(world(), kAll);
  EXPECT_FALSE(declined.Request());
  EXPECT_EQ(Str(declined.Declined(), "reason"), "LocallyClosed");
  world().host->Send({{"op", "reopen"}, {"session", kSessionA}, {"account", AccountOf(kUserA)}});
  ASSERT_TRUE(
      world().host->events.Wait(Ev("done"), base::testing::kGenerous, declined.EventMark()));
  Session again(world(), {"view"});
  EXPECT_TRUE(again.Request());
  world().host->Send({{"op", "end"}, {"reason", "ViewerLeft"}, {"detail", "the relay's bye"}});
  again.ExpectEnded("ViewerLeft", "the relay's bye", /*connected=*/false);
}

TEST_F(ViewerSessionSystem, ALocalStopEndsTheSessionWithItsBlockTold) {
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  world().host->Send({{"op", "stop"}, {"account", AccountOf(kUserA)}});
  auto notice = session.Message("control", "\"sessionEnded\"");
  ASSERT_TRUE(notice) << session.Tail();
  EXPECT_NE(Str(*notice, "head").find("\"reason\":\"localStop\",\"blockedSeconds\":300"),
            std::string::npos)
      << Str(*notice, "head");
  session.ExpectEnded("LocalStop");

  Session declined(world(), kAll);
  EXPECT_FALSE(declined.Request());
  EXPECT_EQ(Str(declined.Declined(), "reason"), "LocallyStopped");
  EXPECT_GT(Int(declined.Declined(), "retryMs"), 290'000);
  EXPECT_LE(Int(declined.Declined(), "retryMs"), 300'000);
}

TEST_F(ViewerSessionSystem, WithoutTheAccessibilityGrantASessionIsViewOnly) {
  // A fresh start without the block, and an agent without the Accessibility grant.
  EXPECT_EQ(world().host->Stop(), 0);
  fs::remove(std::string(kDb) + "/local-stop");
  fs::remove(std::string(kGrants) + "/accessibility");
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return DaemonLog::Count("AccessibilityDenied") > 0; }))
      << ReadFile(kLog);
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session is view only: the helper's input can't reach "
                             "the session \\(no Accessibility permission\\)\\.",
                             session.LogMark()),
            1u);
  world().recorder->Clear();
  for (int i = 0; i < 3; ++i)
    session.Send("input", {{"type", "pointerMove"}, {"x", 0.1}, {"y", 0.9}});
  // The screen still streams; the input went nowhere.
  const uint32_t before = world().counter->Value();
  auto frames = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > before;
    });
  });
  EXPECT_FALSE(frames.empty()) << session.Tail();
  EXPECT_TRUE(world().recorder->Events().empty());
  session.Send("control", {{"type", "end"}});
  session.ExpectEnded("ViewerLeft", "the viewer's end message");
  EXPECT_EQ(DaemonLog::Count("\\[402\\] Messages from the viewer dropped: 3 not allowed\\.",
                             session.LogMark()),
            1u);
  EXPECT_EQ(world().host->Stop(), 0);
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  // A peer that went away (the daemon, the viewer's driver) is seen in the test's checks.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (!trd::system_test::TakePrograms(argc, argv)) return 2;
  return RUN_ALL_TESTS();
}
