// The whole road of a remote session, every part real: the daemon as installed (built for the
// local backend), enrolled with an install token and an access key through its command line;
// its agent and the signed-in user's indicator on an Xvfb console, started as the system starts
// them; the local backend and the local relay over TLS with a test authority only this test
// trusts; headless Chromium on the operator's page that the relay serves, driven as a person
// drives it. An X client records the input the agent injects, another draws a counter that the
// page's picture is read back by. Runs as root in a private mount namespace and a private
// network with only loopback (relay_road.sh); the cases run in order over one world.
#include <set>

#include "platform/ui/testing/x_desktop.h"
#include "tools/harness/relay_road.h"

namespace trd::system_test {
namespace {

using platform::ui::testing::ClipboardPeer;
using platform::ui::testing::PersonDevices;
using platform::ui::testing::Screenshot;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// Where the pictures of the page are kept (the build tree's screenshots/relay_road).
std::string g_screenshots;

class RelayRoadSystem : public RoadSuite {
 protected:
  static void SetUpTestSuite() { SetUpRoad(Made::kWorld, kWidth, kHeight); }
};

TEST_F(RelayRoadSystem, EnrolledTheMachineIsListedOnThePageAndNeedsItsKey) {
  Road& r = road();
  ASSERT_EQ(r.StartDaemon(), "") << r.Tail();
  ASSERT_EQ(r.StartIndicators(), "") << r.Tail();
  ASSERT_EQ(r.Enroll(), "") << r.Tail();
  TRD_OPEN_PAGE_OR_SKIP(r);
  EXPECT_FALSE(r.device.empty());
  EXPECT_TRUE(DaemonLog::WaitFor("\\[321\\]")) << "the readiness report's line" << r.Tail();
}

TEST_F(RelayRoadSystem, AnotherMachinesKeyIsToldAndTheSessionLeft) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  const size_t mark = DaemonLog::Mark();
  const std::string other = Road::NewKey();
  ASSERT_FALSE(other.empty());
  r.page->ConnectWith(r.device, other);
  const auto told =
      r.page->WaitState([](const json::object& s) { return Str(s, "endReason") == "wrongKey"; });
  ASSERT_TRUE(told) << json::serialize(r.page->State()) << r.Tail();
  EXPECT_EQ(Str(*told, "endText"), "That access key isn't this machine's.");
  // The daemon's side ends at the page's bye, without the viewer ever connecting.
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: ViewerLeft", 1, mark)) << r.Tail();
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The viewer is connected\\.", mark), 0u);
}

// A party on the signalling path that holds a proved answer and completes DTLS with a
// certificate of its own: here the page's answer names a made-up fingerprint, with a valid proof
// over it, while the browser's DTLS uses the browser's own certificate. The next case is the
// true answer admitted.
TEST_F(RelayRoadSystem, AnAnswerProvingAnotherCertificateThanTheViewersIsRefused) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  OperatorPage& page = *r.page;
  const size_t mark = DaemonLog::Mark();
  page.ProveAMadeUpFingerprint(true);
  // Asked once: the session before this one was left with the page's bye, which the daemon
  // took before this request.
  page.ConnectWith(r.device, r.key);
  const std::optional<json::object> refused =
      page.WaitState([](const json::object& s) { return !Str(s, "endReason").empty(); });
  page.ProveAMadeUpFingerprint(false);
  ASSERT_TRUE(refused) << json::serialize(page.State()) << r.Tail();
  ASSERT_EQ(Str(*refused, "endReason"), "accessKeyRefused") << r.Tail();
  EXPECT_TRUE(DaemonLog::WaitFor(
      "\\[320\\] A session didn't prove this device's access key, and was refused: the viewer's "
      "DTLS certificate isn't the one its answer proved\\.",
      1, mark))
      << r.Tail();
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: AccessKeyRefused\\.", 1, mark))
      << r.Tail();
  // Refused before anything of the machine reached the viewer.
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The viewer is connected\\.", mark), 0u) << r.Tail();
  EXPECT_LE(Int(*refused, "framesDecoded"), 0);
  EXPECT_FALSE(refused->contains("hello") && refused->at("hello").is_object());
}

TEST_F(RelayRoadSystem, WithTheKeyTheOperatorSeesTheScreenControlsItAndSharesTheClipboard) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  OperatorPage& page = *r.page;
  World& w = r.world;
  const size_t mark = DaemonLog::Mark();
  const uint32_t first = w.counter->Value();
  // Typed as a person may type it: in lower case.
  std::string typed = r.key;
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto connected = page.Connect(r.device, typed);
  ASSERT_TRUE(connected && Str(*connected, "phase") == "connected")
      << json::serialize(page.State()) << r.Tail();
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The viewer is connected\\.", 1, mark)) << r.Tail();

  // The page shows the console: the counter drawn on it, read back from the page's picture,
  // goes on with values the console drew after the request.
  std::ifstream reader_file(g_source + "/bench/counter_reader.js");
  std::stringstream reader;
  reader << reader_file.rdbuf();
  ASSERT_TRUE(page.Evaluate(reader.str()).as_bool());
  std::set<uint32_t> seen;
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json::value taken = page.Evaluate("window.trdCounter.take()");
        for (const auto& s : taken.at("samples").as_array()) {
          const auto value = static_cast<uint32_t>(s.as_array()[0].to_number<int64_t>());
          if (value > first && w.counter->DrawnAt(value)) seen.insert(value);
        }
        return seen.size() >= 5;
      },
      kLong, 200ms))
      << seen.size() << " values read" << r.Tail();

  // The operator's pointer and keys on the picture reach the console as the person's would.
  w.recorder->Clear();
  const auto [x, y] = page.PointOf(0.25, 0.5);
  page.Mouse(x, y, "move");
  page.Mouse(x, y, "click", "right");
  const auto buttons = w.recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease}, kLong);
  ASSERT_EQ(buttons.size(), 2u) << r.Tail();
  EXPECT_EQ(buttons[0].button, 3);
  EXPECT_NEAR(buttons[0].x, kWidth / 4, 3);
  EXPECT_NEAR(buttons[0].y, kHeight / 2, 3);
  EXPECT_TRUE(buttons[0].from_xtest);
  page.Press("#screen", "q");
  page.Fill("#text-input", "Zé€😀");
  page.Click("#text-form button[type=submit]");
  EXPECT_TRUE(WaitUntil([&] { return w.recorder->TypedText() == "qZé€😀"; }, kLong))
      << w.recorder->TypedText() << r.Tail();

  // The clipboard both ways, through the signed-in user's indicator and the X clipboard.
  ClipboardPeer peer(w.xvfb->display());
  ASSERT_TRUE(peer.ok());
  const std::string to_machine = "from the operator: ünïcødé ✓";
  page.Fill("#clipboard-out", to_machine);
  page.Click("#clipboard-form button[type=submit]");
  EXPECT_TRUE(WaitUntil([&] { return peer.Read("UTF8_STRING") == to_machine; }, kLong))
      << peer.Read("UTF8_STRING").value_or("(none)") << r.Tail();
  const std::string to_operator = "copied at the machine — ½";
  peer.Own({{"UTF8_STRING", to_operator}, {"text/plain;charset=utf-8", to_operator}});
  EXPECT_TRUE(page.WaitState([&](const json::object& s) {
    for (const auto& t : s.at("clipboardIn").as_array()) {
      if (t.is_string() && t.as_string() == to_operator) return true;
    }
    return false;
  })) << json::serialize(page.State())
      << r.Tail();
}

TEST_F(RelayRoadSystem, AKeyOrButtonHeldWhileThePictureLosesTheFocusIsLetGoOnTheMachine) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  World& w = r.world;
  constexpr uint32_t kShiftLeft = 0xffe1;
  const auto shift = [&](Type type) {
    return [&, type] {
      for (const auto& e : w.recorder->Events()) {
        if (e.type == type && e.keysym == kShiftLeft && e.from_xtest) return true;
      }
      return false;
    };
  };
  w.recorder->Clear();
  // Shift pressed on the picture and let go in the page's text field.
  page.Key("#screen", "Shift", true);
  ASSERT_TRUE(WaitUntil(shift(Type::kKeyPress), kLong)) << r.Tail();
  page.Click("#text-input");
  page.Key("", "Shift", false);
  EXPECT_TRUE(WaitUntil(shift(Type::kKeyRelease), kLong))
      << "Shift stays down" << json::serialize(page.State()) << r.Tail();

  // A button pressed on the picture; the focus goes to the text field before it is let go
  // over that field.
  const auto [x, y] = page.PointOf(0.5, 0.5);
  page.Mouse(x, y, "move");
  page.Mouse(x, y, "down");
  ASSERT_EQ(w.recorder->WaitFor(1, {Type::kButtonPress}, kLong).size(), 1u) << r.Tail();
  page.Evaluate("document.getElementById('text-input').focus()");
  EXPECT_EQ(w.recorder->WaitFor(1, {Type::kButtonRelease}, kLong).size(), 1u)
      << "the button stays down" << r.Tail();
  const json::value field = page.Evaluate(
      "(() => { const b = document.getElementById('text-input').getBoundingClientRect();"
      " return [b.left + b.width / 2, b.top + b.height / 2]; })()");
  page.Mouse(field.as_array()[0].to_number<double>(), field.as_array()[1].to_number<double>(),
             "up");

  // Keys typed on the picture after it are plain letters, and the button went down and up once.
  for (const char* key : {"a", "b", "c"}) page.Press("#screen", key);
  EXPECT_TRUE(WaitUntil([&] { return w.recorder->TypedText() == "abc"; }, kLong))
      << w.recorder->TypedText() << r.Tail();
  size_t presses = 0, releases = 0;
  for (const auto& e : w.recorder->Events()) {
    presses += e.type == Type::kButtonPress;
    releases += e.type == Type::kButtonRelease;
  }
  EXPECT_EQ(presses, 1u);
  EXPECT_EQ(releases, 1u);
}

TEST_F(RelayRoadSystem, AtALaptopsWindowAClickOnThePictureIsOneClickAtTheSpot) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  World& w = r.world;
  page.Viewport(1366, 650);
  // Fitted to the window, then at one pixel per pixel, where the picture is taller than its
  // box and its bottom hidden. Each time the page is at its top and the focus elsewhere, as
  // after typing into the text field, so the press focuses the picture.
  for (const bool actual : {false, true}) {
    SCOPED_TRACE(actual ? "1:1" : "fitted");
    if (actual) page.Click("#actual-size");
    page.Evaluate(
        "(() => { document.getElementById('text-input').focus(); window.scrollTo(0, 0);"
        " document.getElementById('screen-box').scrollTop = 0; return true; })()");
    const auto [x, y] = page.PointOf(0.5, 0.6, /*as_it_is=*/true);
    w.recorder->Clear();
    page.Mouse(x, y, "move");
    page.Mouse(x, y, "click");
    const auto buttons = w.recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease}, kLong);
    ASSERT_EQ(buttons.size(), 2u) << r.Tail();
    EXPECT_EQ(buttons[1].type, Type::kButtonRelease);
    for (const auto& b : buttons) {
      EXPECT_EQ(b.button, 1);
      EXPECT_NEAR(b.x, kWidth * 0.5, 2);
      EXPECT_NEAR(b.y, kHeight * 0.6, 2);
    }
    EXPECT_EQ(page.Evaluate("document.activeElement.id").as_string(), "screen");
  }
  page.Click("#actual-size");
}

TEST_F(RelayRoadSystem, ThePictureFitsALaptopsWindowAndTheFullScreen) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  page.Viewport(1366, 650);
  page.Evaluate("window.scrollTo(0, 0)");
  // The whole picture in the window, as large as the controls leave room for, and no local
  // cursor over it (the machine's is in the picture).
  constexpr const char* kShown =
      "(() => { const v = document.getElementById('screen'); const b = v.getBoundingClientRect();"
      " const s = Math.min(b.width / v.videoWidth, b.height / v.videoHeight);"
      " return { top: b.top + (b.height - v.videoHeight * s) / 2,"
      " bottom: b.top + (b.height + v.videoHeight * s) / 2, height: v.videoHeight * s,"
      " width: v.videoWidth * s, window: [innerWidth, innerHeight],"
      " cursor: getComputedStyle(v).cursor }; })()";
  const json::object fitted = page.Evaluate(kShown).as_object();
  EXPECT_GE(fitted.at("top").to_number<double>(), 0) << json::serialize(fitted);
  EXPECT_LE(fitted.at("bottom").to_number<double>(), 650) << json::serialize(fitted);
  EXPECT_GE(fitted.at("height").to_number<double>(), 650 * 0.75) << json::serialize(fitted);
  EXPECT_EQ(Str(fitted, "cursor"), "none");
  fs::create_directories(g_screenshots);
  page.Screenshot(g_screenshots + "/page-1366x650.png");

  page.Click("#full-screen");
  ASSERT_TRUE(page.WaitState([](const json::object& s) { return s.at("fullScreen").as_bool(); }))
      << json::serialize(page.State());
  const json::object full = page.Evaluate(kShown).as_object();
  // Letterboxed in the whole window: one of its sides as long as the window's.
  const json::array& window = full.at("window").as_array();
  EXPECT_NEAR(std::max(full.at("width").to_number<double>() / window[0].to_number<double>(),
                       full.at("height").to_number<double>() / window[1].to_number<double>()),
              1, 0.01)
      << json::serialize(full);
  page.Screenshot(g_screenshots + "/page-full-screen.png");
  page.Evaluate("document.exitFullscreen().then(() => true)");
  EXPECT_TRUE(page.WaitState([](const json::object& s) { return !s.at("fullScreen").as_bool(); }));
  EXPECT_TRUE(fs::exists(g_screenshots + "/page-1366x650.png"));
  EXPECT_TRUE(fs::exists(g_screenshots + "/page-full-screen.png"));
}

TEST_F(RelayRoadSystem, TheServiceStoppingIsToldInWordsAndThePageConnectsAgainWithoutAReload) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  EXPECT_EQ(r.daemon->Stop(), 0) << r.Tail();
  const auto ended = page.WaitState([](const json::object& s) {
    return Str(s, "endReason") == "serviceStopping" && s.at("session").is_null();
  });
  ASSERT_TRUE(ended) << json::serialize(page.State()) << r.Tail();
  EXPECT_EQ(Str(*ended, "endText"), "The remote desktop service on the machine stopped.");

  ASSERT_EQ(r.StartDaemon(), "") << r.Tail();
  ASSERT_TRUE(page.WaitState([](const json::object& s) {
    const json::array& machines = s.at("machines").as_array();
    return machines.size() == 1 && machines[0].at("connected").as_bool();
  })) << json::serialize(page.State());
  // Connect again proves the key the page already holds for the machine: it isn't asked again.
  const int64_t entries = Int(page.State(), "keyEntries");
  page.Click("#connect-again");
  // Connected again, with the connection's figures on the page and Ctrl+Alt+Del as the hello
  // tells: asked for, and not taken by the machine, so no button but a word of why.
  const auto again = page.WaitState([](const json::object& s) {
    return Str(s, "phase") == "connected" && s.at("stats").is_object() &&
           Int(s.at("stats").as_object(), "frameRate") > 0 &&
           Int(s.at("stats").as_object(), "bitrate") > 0 &&
           !s.at("stats").at("roundTripMs").is_null();
  });
  ASSERT_TRUE(again) << json::serialize(page.State()) << r.Tail();
  EXPECT_EQ(json::serialize(again->at("hello").at("operations")),
            R"(["view","control","clipboard","ctrlAltDel"])");
  EXPECT_EQ(Int(*again, "keyEntries"), entries);
  EXPECT_EQ(page.Evaluate("document.getElementById('ctrl-alt-del').hidden"), true);
  EXPECT_EQ(page.Evaluate("document.getElementById('ctrl-alt-del-note').textContent"),
            "The machine doesn't take Ctrl+Alt+Del.");
  EXPECT_NE(
      json::value_to<std::string>(page.Evaluate("document.getElementById('stats').textContent"))
          .find(" fps, "),
      std::string::npos);
}

TEST_F(RelayRoadSystem, TheLocalStopEndsTheSessionAndANewRequestIsDeclinedAsBlocked) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  ASSERT_EQ(Str(r.page->State(), "phase"), "connected");
  World& w = r.world;
  const size_t mark = DaemonLog::Mark();
  const size_t ended_frames = Road::FramesFromDevice("ended");
  // The person at the machine presses Stop on the indicator's pill: the red button at the
  // pill's right end (the dot at its left is red too while the operator controls).
  constexpr Screenshot::Rgb kPill{30, 30, 32};
  constexpr Screenshot::Rgb kStopRed{255, 59, 48};
  std::optional<platform::ui::XRect> stop, last_pill;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto shot = Screenshot::Grab(w.xvfb->display());
        if (!shot) return false;
        const auto pill = shot->Bounds(kPill, 2, shot->whole());
        const bool settled = pill && last_pill && *pill == *last_pill;
        last_pill = pill;
        if (!settled) return false;
        const platform::ui::XRect right{pill->x + pill->width / 2, pill->y, pill->width / 2,
                                        pill->height};
        stop = shot->Bounds(kStopRed, 12, right);
        return stop && stop->width > 20 && stop->height > 20;
      },
      kLong, 100ms))
      << "no Stop button on the screen" << r.Tail();
  PersonDevices person(w.xvfb->display());
  ASSERT_TRUE(person.ok());
  person.Click(stop->x + stop->width / 2, stop->y + stop->height / 2);
  ASSERT_TRUE(DaemonLog::WaitFor("IndicatorSupervisorService\\[610\\]", 1, mark)) << r.Tail();

  // The page shows why, with the time until the machine takes sessions again.
  const auto ended = r.page->WaitState([](const json::object& s) {
    return Str(s, "endReason") == "localStop" && Str(s, "phase") == "ended";
  });
  ASSERT_TRUE(ended) << json::serialize(r.page->State()) << r.Tail();
  EXPECT_EQ(Int(*ended, "retryAfter"), 300);
  EXPECT_EQ(Str(*ended, "endText")
                .rfind("The person at the machine stopped the session. Try again in ", 0),
            0u)
      << Str(*ended, "endText");
  // The wait counts down.
  EXPECT_TRUE(r.page->WaitState(
      [](const json::object& s) { return Int(s, "waitLeft") > 0 && Int(s, "waitLeft") < 299; }));
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: LocalStop\\.", 1, mark)) << r.Tail();

  // A new request within the five minutes is declined as blocked, with the time left.
  ASSERT_TRUE(Road::WaitForFramesFromDevice("ended", ended_frames + 1)) << r.Tail();
  r.page->ConnectWith(r.device, r.key);
  const auto declined = r.page->WaitState([](const json::object& s) {
    return Str(s, "endReason") == "blocked" && Str(s, "phase") == "declined";
  });
  ASSERT_TRUE(declined) << json::serialize(r.page->State()) << r.Tail();
  EXPECT_GT(Int(*declined, "retryAfter"), 200);
  EXPECT_LE(Int(*declined, "retryAfter"), 300);
  EXPECT_NE(Str(*declined, "endText")
                .find("The person at the machine stopped remote sessions for now. Try again in "),
            std::string::npos)
      << Str(*declined, "endText");
  EXPECT_EQ(r.daemon->Stop(), 0) << r.Tail();
  r.daemon.reset();
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  return trd::system_test::RunRoadTests(argc, argv, &trd::system_test::g_screenshots);
}
