// The operator's page as people who use remote desktops every day use it, on the whole road of
// relay_road.h (the daemon as installed and enrolled, its agent on an Xvfb console, the local
// backend and relay over TLS): Chromium shows its window on an Xvfb screen of the test's own,
// where keys are typed through that X server as a keyboard types them (XTest), so that the
// browser's own shortcuts see them first; the pointer, the form fields and some keys come
// through Playwright, which the page sees as real input events too. An X client on the console
// records what the agent injects. The cases run in order over one world; pictures of each state
// are kept in the build tree's screenshots/operator_page.
#include <ctime>
#include <regex>

#include "tools/harness/relay_road.h"

namespace trd::system_test {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr uint32_t kControlL = 0xffe3, kTab = 0xff09, kEscape = 0xff1b, kF11 = 0xffc8;

Road* g_road = nullptr;
std::unique_ptr<platform::screen::testing::XvfbServer> g_browser_screen;
std::string g_screenshots;

// A request to the local relay's control socket (a command by POST, its state by GET); the
// JSON answer.
json::value RelayControl(const std::string& method, const std::string& path,
                         const std::string& body) {
  static constexpr const char* kScript = R"(
const [socketPath, method, path, body] = process.argv.slice(1);
const request = require('http').request({ socketPath, path, method },
  (res) => { let d = ''; res.on('data', (c) => { d += c; }); res.on('end', () => process.stdout.write(d)); });
request.on('error', (e) => process.stdout.write(JSON.stringify({ error: e.message })));
request.end(body);)";
  const auto [rc, out] = RunWithInput(
      {g_node, "-e", kScript, std::string(kWork) + "/relay/control.sock", method, path, body}, "");
  boost::system::error_code ec;
  json::value answer = json::parse(out, ec);
  return ec ? json::value(out) : answer;
}

json::value RelayCommand(const json::object& command) {
  return RelayControl("POST", "/command", json::serialize(command));
}

// Keys typed on the browser's screen as a keyboard types them (XTest, by xdotool): the browser
// handles each as it handles a person's, its shortcuts first.
bool TypeOnTheBrowsersScreen(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/env", "DISPLAY=" + g_browser_screen->display(),
                                "xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunWithInput(argv, "").first == 0;
}

// The page's own table of words, each entry as a pattern whose {holes} any text may fill.
std::vector<std::regex> WordsOfThePage(OperatorPage& page) {
  std::vector<std::regex> words;
  const json::value table = page.Evaluate("window.trdWords");
  for (const auto& [key, value] : table.as_object()) {
    const std::string text(value.as_string());
    std::string pattern;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '{') {
        const size_t close = text.find('}', i);
        if (close != std::string::npos) {
          pattern += "(.+)";
          i = close;
          continue;
        }
      }
      if (std::strchr("\\^$.|?*+()[]{}", text[i]) != nullptr) pattern += '\\';
      pattern += text[i];
    }
    words.emplace_back(pattern);
  }
  return words;
}

// What the page shows of the machines, its relay connection, the session and the last end,
// each text that isn't one of its table's words.
std::vector<std::string> NotWordsOfThePage(OperatorPage& page) {
  const auto words = WordsOfThePage(page);
  const json::value shown = page.Evaluate(
      "[...document.querySelectorAll('#machines .machine-state, #machines .machine-key,"
      " #relay-state, #end-reason, #session-state, #tools-note, #ctrl-alt-del-note,"
      " #full-screen-hint')].map((e) => e.textContent).filter((t) => t !== '')");
  std::vector<std::string> strays;
  for (const auto& text : shown.as_array()) {
    const std::string t(text.as_string());
    if (std::none_of(words.begin(), words.end(),
                     [&](const std::regex& w) { return std::regex_match(t, w); })) {
      strays.push_back(t);
    }
  }
  return strays;
}

bool IsObject(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_object();
}

bool Flag(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

std::string Shown(OperatorPage& page, const std::string& selector) {
  const json::value v = page.Evaluate("document.querySelector('" + selector + "')?.textContent");
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Whether the element is on the screen for the operator (it and its parents shown).
bool Visible(OperatorPage& page, const std::string& selector) {
  return page.Evaluate("document.querySelector('" + selector + "').checkVisibility()").as_bool();
}

// The console's input since it was last cleared has a press of `keysym` after one of `after`
// (0: any), both injected.
bool PressedAfter(platform::input::testing::XEventRecorder& recorder, uint32_t keysym,
                  uint32_t after = 0) {
  bool seen_after = after == 0;
  for (const auto& e : recorder.Events()) {
    if (e.type != Type::kKeyPress || !e.from_xtest) continue;
    if (e.keysym == after) seen_after = true;
    if (e.keysym == keysym && seen_after) return true;
  }
  return false;
}

// An instant as the daemon's saved blocks write it: 2026-01-02T03:04:05.0000000+00:00.
std::string SavedInstant(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.0000000+00:00", &utc);
  return text;
}

// The network between the browser and the machine stalls while this lives: every packet to
// the private network's card is dropped by a routing rule (the relay, on loopback, still
// answers).
class NetworkStall {
 public:
  NetworkStall() {
    ok_ = std::system(
              "ip rule add pref 1 blackhole to 10.203.0.0/24 &&"
              " ip rule del pref 0 table local && ip rule add pref 2 table local &&"
              " ip -6 rule add pref 1 blackhole && ip -6 rule del pref 0 table local &&"
              " ip -6 rule add pref 2 table local") == 0;
  }
  ~NetworkStall() { Lift(); }
  bool ok() const { return ok_; }
  void Lift() {
    if (lifted_) return;
    lifted_ = true;
    std::system("ip rule del pref 1; ip -6 rule del pref 1");
  }

 private:
  bool ok_ = false;
  bool lifted_ = false;
};

class OperatorPageSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_road = new Road();
    // The browser's screen, before any thread of the world runs: its programs inherit it.
    g_browser_screen = platform::screen::testing::XvfbServer::Start(1280, 800);
    if (g_browser_screen) {
      ::setenv("TRD_VIEWER_SCREEN", g_browser_screen->display().c_str(), 1);
      ::setenv("TRD_VIEWER_WINDOW", "1280x800", 1);
    }
    g_road->world.skip =
        g_browser_screen ? g_road->Prepare(kWidth, kHeight) : "Xvfb can't start for the browser";
  }
  static void TearDownTestSuite() {
    if (g_road->page) g_road->page->Stop();
    if (g_road->daemon) g_road->daemon->Stop();
    delete g_road;
    g_road = nullptr;
    g_browser_screen.reset();
  }
  void SetUp() override {
    if (!g_road->world.skip.empty()) GTEST_SKIP() << g_road->world.skip;
  }
  void TearDown() override {
    if (g_road->world.skip.empty()) World::ExpectNoSanitizerReports();
  }
  Road& road() { return *g_road; }
  void Picture(const std::string& name) {
    fs::create_directories(g_screenshots);
    road().page->Screenshot(g_screenshots + "/" + name + ".png");
    EXPECT_TRUE(fs::exists(g_screenshots + "/" + name + ".png"));
  }
  // The first machine's state in the list, once `match` holds for it.
  std::optional<std::string> ListedAs(const std::function<bool(const std::string&)>& match) {
    std::string shown;
    if (!WaitUntil(
            [&] {
              shown = Shown(*road().page, "#machines .machine-state");
              return match(shown);
            },
            kLong, 100ms)) {
      ADD_FAILURE() << "the machine is listed as \"" << shown << "\"";
      return std::nullopt;
    }
    return shown;
  }
  std::optional<json::object> Connected() {
    Road& r = road();
    auto connected = r.page->Connect(r.device, r.key);
    if (!connected || Str(*connected, "phase") != "connected") return std::nullopt;
    return connected;
  }
  // Leaves the session and waits until the daemon has ended it.
  void Leave() {
    Road& r = road();
    const size_t mark = DaemonLog::Mark();
    r.page->Click("#disconnect");
    EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: ", 1, mark)) << r.Tail();
    EXPECT_TRUE(r.page->WaitState([](const json::object& s) { return s.at("session").is_null(); }));
  }
};

TEST_F(OperatorPageSystem, TheListSaysWhatTheOperatorCanDoInWordsOfThePage) {
  Road& r = road();
  ASSERT_EQ(r.StartDaemon(), "") << r.Tail();
  ASSERT_EQ(r.Enroll(), "") << r.Tail();
  TRD_OPEN_PAGE_OR_SKIP(r);
  OperatorPage& page = *r.page;
  ASSERT_TRUE(ListedAs([](const std::string& s) { return s == "ready"; })) << r.Tail();
  EXPECT_EQ(Shown(page, "#machines .machine-key"), "asks for its access key");
  EXPECT_EQ(NotWordsOfThePage(page), std::vector<std::string>{});
  Picture("list-ready");

  // Another operator's session: the list says someone else is connected, until it ends.
  const size_t mark = DaemonLog::Mark();
  const json::value other =
      RelayCommand({{"op", "request"}, {"ops", json::array{"view"}}, {"viewerId", "viewer-other"}});
  ASSERT_TRUE(other.is_object() && other.as_object().at("session").is_string())
      << json::serialize(other);
  EXPECT_TRUE(ListedAs([](const std::string& s) { return s == "someone else is connected"; }));
  Picture("list-someone-else");
  RelayCommand({{"op", "viewerSend"},
                {"session", other.at("session")},
                {"frame", {{"type", "bye"}, {"reason", "viewerLeft"}}}});
  EXPECT_TRUE(ListedAs([](const std::string& s) { return s == "ready"; }));
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: ViewerLeft", 1, mark)) << r.Tail();
  EXPECT_EQ(NotWordsOfThePage(page), std::vector<std::string>{});
}

TEST_F(OperatorPageSystem, TheBarOffersWhatTheMachineTakesAndTheQualityChangesInTheSession) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  OperatorPage& page = *r.page;
  World& w = r.world;
  const size_t mark = DaemonLog::Mark();
  ASSERT_TRUE(Connected()) << json::serialize(page.State()) << r.Tail();

  // The machine's hello says it can't send Ctrl+Alt+Del: no button, and the bar says so.
  EXPECT_FALSE(Visible(page, "#ctrl-alt-del"));
  EXPECT_EQ(Shown(page, "#ctrl-alt-del-note"), "The machine doesn't take Ctrl+Alt+Del.");
  EXPECT_EQ(Shown(page, "#session-state"), "Connected");

  // The quality is chosen in the session, and each choice reaches the machine.
  ASSERT_TRUE(Visible(page, "#quality"));
  page.Select("#quality", "8000000:60");
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] Quality from the viewer: up to 8000 kbit/s, 60 fps\\.",
                                 1, mark))
      << r.Tail();
  page.Select("#quality", "800000:15");
  EXPECT_TRUE(
      DaemonLog::WaitFor("\\[402\\] Quality from the viewer: up to 800 kbit/s, 15 fps\\.", 1, mark))
      << r.Tail();
  page.Select("#quality", "2500000:60");

  // After "Send text" the keys go on to the picture.
  w.recorder->Clear();
  page.Fill("#text-input", "sent");
  page.Click("#text-form button[type=submit]");
  EXPECT_EQ(page.Evaluate("document.activeElement.id").as_string(), "screen");
  page.Press("#screen", "k");
  EXPECT_TRUE(WaitUntil([&] { return w.recorder->TypedText() == "sentk"; }, kLong))
      << w.recorder->TypedText() << r.Tail();
  EXPECT_EQ(NotWordsOfThePage(page), std::vector<std::string>{});
  Picture("session");
}

TEST_F(OperatorPageSystem, AShiftHeldBeforeThePictureTakesTheFocusIsKnownAtTheFirstKey) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  World& w = r.world;
  w.recorder->Clear();
  // Shift goes down in the page's text field; the picture is clicked and typed on with it held.
  page.Key("#text-input", "Shift", true);
  const auto [x, y] = page.PointOf(0.5, 0.5);
  page.Mouse(x, y, "click");
  page.Press("#screen", "a");
  page.Press("#screen", "b");
  page.Key("", "Shift", false);
  EXPECT_TRUE(WaitUntil([&] { return w.recorder->TypedText() == "AB"; }, kLong))
      << w.recorder->TypedText() << r.Tail();
}

TEST_F(OperatorPageSystem, InFullScreenTheKeyboardIsTakenAndAHeldEscLeavesIt) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  World& w = r.world;
  const std::string session = Str(page.State(), "session");
  page.Click("#full-screen");
  const auto full = page.WaitState([](const json::object& s) { return Flag(s, "fullScreen"); });
  ASSERT_TRUE(full) << json::serialize(page.State());
  const auto locked = page.WaitState([](const json::object& s) {
    return Flag(s, "keyboardLocked") && !Str(s, "fullScreenHint").empty();
  });
  EXPECT_TRUE(locked) << json::serialize(page.State());
  if (locked) {
    EXPECT_EQ(Str(*locked, "fullScreenHint"),
              "Every key goes to the machine. Hold Esc to leave full screen.");
  }
  Picture("full-screen-keyboard-taken");

  // The browser's shortcuts reach the machine: Ctrl+W (a word deleted in a terminal there), Ctrl+T,
  // Ctrl+Tab and F11; the page stays, in full screen, with its session.
  w.recorder->Clear();
  ASSERT_TRUE(TypeOnTheBrowsersScreen({"key", "ctrl+w"}));
  EXPECT_TRUE(WaitUntil([&] { return PressedAfter(*w.recorder, 'w', kControlL); }, kLong))
      << "Control+W didn't reach the machine" << r.Tail();
  ASSERT_TRUE(TypeOnTheBrowsersScreen({"key", "ctrl+t", "ctrl+Tab", "F11"}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        return PressedAfter(*w.recorder, 't', kControlL) &&
               PressedAfter(*w.recorder, kTab, kControlL) && PressedAfter(*w.recorder, kF11);
      },
      kLong))
      << r.Tail();
  const json::object after = page.State();
  EXPECT_EQ(Str(after, "session"), session);
  EXPECT_EQ(Str(after, "phase"), "connected");
  EXPECT_TRUE(Flag(after, "fullScreen"));
  EXPECT_TRUE(page.Dialogs().empty());

  // Esc held down leaves full screen, as the page said; the keyboard is the browser's again.
  ASSERT_TRUE(TypeOnTheBrowsersScreen({"keydown", "Escape"}));
  const auto left = page.WaitState(
      [](const json::object& s) { return !Flag(s, "fullScreen") && !Flag(s, "keyboardLocked"); });
  ASSERT_TRUE(TypeOnTheBrowsersScreen({"keyup", "Escape"}));
  ASSERT_TRUE(left) << json::serialize(page.State());
  EXPECT_TRUE(PressedAfter(*w.recorder, kEscape));

  // Out of full screen, Ctrl+W is the browser's: with a session on, leaving the page asks first.
  ASSERT_TRUE(TypeOnTheBrowsersScreen({"key", "ctrl+w"}));
  EXPECT_TRUE(WaitUntil(
      [&] {
        const json::array dialogs = page.Dialogs();
        return !dialogs.empty() && dialogs.back() == "beforeunload";
      },
      kLong));
  EXPECT_EQ(Str(page.State(), "session"), session);
  EXPECT_EQ(Str(page.State(), "phase"), "connected");
}

TEST_F(OperatorPageSystem, TheRelayConnectionDroppingLeavesTheSessionOnAndThePageBackOnTheRelay) {
  Road& r = road();
  ASSERT_TRUE(r.page && Str(r.page->State(), "phase") == "connected");
  OperatorPage& page = *r.page;
  World& w = r.world;
  const size_t mark = DaemonLog::Mark();
  const json::object before = page.State();
  const std::string session = Str(before, "session");
  const int64_t connections = Int(before, "relayConnections");

  const json::value dropped = RelayCommand({{"op", "dropViewers"}});
  ASSERT_TRUE(dropped.is_object() && dropped.at("dropped").to_number<int>() >= 1)
      << json::serialize(dropped);
  // The page connects again by itself and takes its session up there; the session never ended.
  const auto back = page.WaitState([&](const json::object& s) {
    return Int(s, "relayConnections") > connections && Str(s, "relay") == "open" &&
           s.at("relayText").is_null();
  });
  ASSERT_TRUE(back) << json::serialize(page.State()) << r.Tail();
  EXPECT_EQ(Str(*back, "session"), session);
  EXPECT_EQ(Str(*back, "phase"), "connected");
  EXPECT_TRUE(back->at("endText").is_null());
  const int64_t frames = Int(*back, "framesDecoded");
  EXPECT_TRUE(
      page.WaitState([&](const json::object& s) { return Int(s, "framesDecoded") > frames + 10; }));
  w.recorder->Clear();
  page.Press("#screen", "x");
  EXPECT_TRUE(WaitUntil([&] { return w.recorder->TypedText() == "x"; }, kLong)) << r.Tail();
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session ended", mark), 0u) << r.Tail();
  // The relay has the session with its page again.
  json::value relay;
  EXPECT_TRUE(WaitUntil(
      [&] {
        relay = RelayControl("GET", "/state", "");
        return relay.is_object() && json::serialize(relay.at("withViewer")) ==
                                        json::serialize(json::array{session.c_str()});
      },
      kLong))
      << json::serialize(relay);

  page.Click("#disconnect");
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: ViewerLeft", 1, mark)) << r.Tail();
  ASSERT_TRUE(page.WaitState([](const json::object& s) {
    return s.at("session").is_null() && Str(s, "endText") == "You left the session.";
  })) << json::serialize(page.State());

  // That line doesn't outlive the next connection to the relay.
  const int64_t again = Int(page.State(), "relayConnections");
  RelayCommand({{"op", "dropViewers"}});
  EXPECT_TRUE(page.WaitState([&](const json::object& s) {
    return Int(s, "relayConnections") > again && Str(s, "relay") == "open" &&
           s.at("endText").is_null();
  })) << json::serialize(page.State());
  EXPECT_TRUE(ListedAs([](const std::string& s) { return s == "ready"; }));
  EXPECT_EQ(NotWordsOfThePage(page), std::vector<std::string>{});
}

TEST_F(OperatorPageSystem, AFailedConnectionIsAskedAgainWithTheKeyAlreadyProved) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  OperatorPage& page = *r.page;
  const size_t mark = DaemonLog::Mark();
  const auto first = Connected();
  ASSERT_TRUE(first) << json::serialize(page.State()) << r.Tail();
  const std::string session = Str(*first, "session");
  const int64_t entries = Int(*first, "keyEntries");

  // The network stalls until the page has given the connection up and says it tries again.
  {
    NetworkStall stall;
    ASSERT_TRUE(stall.ok());
    const auto retrying =
        page.WaitState([](const json::object& s) { return IsObject(s, "retry"); }, 3 * kLong);
    ASSERT_TRUE(retrying) << json::serialize(page.State()) << r.Tail();
    EXPECT_EQ(Str(retrying->at("retry").as_object(), "reason"), "connectionFailed");
    EXPECT_EQ(NotWordsOfThePage(page), std::vector<std::string>{});
    Picture("connecting-again");
  }
  // Connected again by itself, the key never asked for.
  const auto again = page.WaitState(
      [&](const json::object& s) {
        return Str(s, "phase") == "connected" && Str(s, "session") != session &&
               Int(s, "framesDecoded") > 0;
      },
      3 * kLong);
  ASSERT_TRUE(again) << json::serialize(page.State()) << r.Tail();
  EXPECT_EQ(Int(*again, "keyEntries"), entries);
  EXPECT_FALSE(IsObject(*again, "retry"));
  EXPECT_TRUE(again->at("endText").is_null());
  EXPECT_GE(DaemonLog::Count("\\[402\\] The viewer is connected\\.", mark), 2u) << r.Tail();
  EXPECT_FALSE(Visible(page, "#key-panel"));
  Leave();
}

TEST_F(OperatorPageSystem, AViewOnlySessionOffersNoSendControlsAndSaysSo) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  OperatorPage& page = *r.page;
  page.Click("input[name=mode][value=view]");
  const auto connected = Connected();
  ASSERT_TRUE(connected) << json::serialize(page.State()) << r.Tail();
  EXPECT_EQ(json::serialize(connected->at("hello").at("operations")), R"(["view"])");
  EXPECT_EQ(Shown(page, "#session-state"), "View only");
  for (const char* control : {"#text-form", "#text-input", "#clipboard-form", "#clipboard-out",
                              "#clipboard-in", "#ctrl-alt-del"}) {
    EXPECT_FALSE(Visible(page, control)) << control;
  }
  EXPECT_EQ(Shown(page, "#tools-note"),
            "View only: nothing you type, click or paste reaches the machine.");
  EXPECT_EQ(NotWordsOfThePage(page), std::vector<std::string>{});
  Picture("view-only");
  Leave();
  page.Click("input[name=mode][value=control]");
}

TEST_F(OperatorPageSystem, AnOfflineOrStoppedMachineIsSaidSo) {
  Road& r = road();
  ASSERT_TRUE(r.page && !r.device.empty());
  ASSERT_EQ(r.daemon->Stop(), 0) << r.Tail();
  EXPECT_TRUE(ListedAs([](const std::string& s) { return s == "offline"; }));
  EXPECT_EQ(NotWordsOfThePage(*r.page), std::vector<std::string>{});
  Picture("list-offline");

  // The person at the machine stopped sessions two and a half minutes before it starts again.
  WriteFile(std::string(kDb) + "/local-stop", SavedInstant(std::chrono::system_clock::now() + 150s),
            fs::perms(0600));
  ASSERT_EQ(r.StartDaemon(), "") << r.Tail();
  EXPECT_TRUE(ListedAs([](const std::string& s) {
    return std::regex_match(s, std::regex("the person at the machine stopped sessions, [23] min "
                                          "left"));
  })) << r.Tail();
  EXPECT_EQ(NotWordsOfThePage(*r.page), std::vector<std::string>{});
  Picture("list-stopped");
  EXPECT_EQ(r.daemon->Stop(), 0) << r.Tail();
  r.daemon.reset();
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  return trd::system_test::RunRoadTests(argc, argv, &trd::system_test::g_screenshots);
}
