// Test code only: the world of the whole road of a remote session, shared by its system test
// and its benchmark: the daemon as installed (built for the local backend), enrolled with an
// install token and an access key through its command line; its agent and the signed-in user's
// indicator on an Xvfb console, started as the system starts them; the local backend and the
// local relay over TLS with a test authority only the run trusts (relay_road.sh makes it); and
// headless Chromium on the operator's page that the relay serves, driven as a person drives it.
// Runs as root in a private mount namespace; the program moves itself to a private network
// with only loopback before any thread starts (viewer_harness.h).
#pragma once

#include "platform/authorization/testing/run_with_input.h"
#include "tools/harness/viewer_harness.h"

namespace trd::system_test {

using platform::authorization::testing::RunWithInput;

inline constexpr auto kLong = std::chrono::seconds(60);
// Made and trusted by relay_road.sh, inside the test's mount namespace.
inline constexpr const char* kAuthority = "/var/db/trd-road-ca";
inline constexpr const char* kWork = "/var/db/trd-road";
inline constexpr const char* kIndicatorPath =
    "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app/"
    "Contents/MacOS/TovanRemoteDesktopIndicator";

inline std::string g_indicator, g_source, g_node;

inline std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// A program of the test's own in the background: standard output to a file (so that it never
// blocks on a reader), standard error to another; SIGTERM at the end.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& name)
      : out_(std::string(kWork) + "/" + name + ".out"),
        err_(std::string(kWork) + "/" + name + ".err") {
    // Made before the fork: the world's threads run, so the child keeps to system calls.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The first line of its standard output, once it is whole; empty when none came in time.
  std::string FirstLine() const {
    std::string line;
    WaitUntil(
        [&] {
          const std::string text = ReadFile(out_);
          const size_t end = text.find('\n');
          if (end != std::string::npos) line = text.substr(0, end);
          return end != std::string::npos;
        },
        kLong, 20ms);
    return line;
  }
  std::string Errors() const { return ReadFile(err_); }

 private:
  std::string out_, err_;
  pid_t pid_ = -1;
};

// The installed daemon, started as the service manager starts it; its standard error is the
// daemon's log.
class Daemon {
 public:
  ~Daemon() { Stop(); }
  void Start() { pid_ = StartInstalledDaemon(); }
  int Stop() { return StopInstalledDaemon(&pid_); }
  pid_t Pid() const { return pid_; }
  // Its exit code (128 + the signal when a signal ended it) once the process has ended; nothing
  // while it runs.
  std::optional<int> Ended() {
    if (pid_ <= 0) return -1;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// The operator's page in headless Chromium, driven through tools/viewer's driver.
class OperatorPage {
 public:
  bool Start(const std::string& url, std::string* why) { return driver_.Start(why, url); }
  void Stop() { driver_.Stop(); }
  json::object State() { return driver_.Request({{"op", "state"}}).as_object(); }
  void Click(const std::string& selector) {
    driver_.Request({{"op", "click"}, {"selector", selector}});
  }
  void Fill(const std::string& selector, const std::string& text) {
    driver_.Request({{"op", "fill"}, {"selector", selector}, {"text", text}});
  }
  void Select(const std::string& selector, const std::string& value) {
    driver_.Request({{"op", "select"}, {"selector", selector}, {"value", value}});
  }
  // The types of the dialogs the page opened so far, each dismissed.
  json::array Dialogs() { return driver_.Request({{"op", "dialogs"}}).as_array(); }
  json::value Evaluate(const std::string& script,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return driver_.Request({{"op", "evaluate"}, {"script", script}}, limit);
  }
  void Press(const std::string& selector, const std::string& key) {
    driver_.Request({{"op", "press"}, {"selector", selector}, {"key", key}});
  }
  void Mouse(double x, double y, const std::string& action, const std::string& button = "left") {
    driver_.Request({{"op", "mouse"}, {"x", x}, {"y", y}, {"action", action}, {"button", button}});
  }
  // A key held down or let go, on `selector` (empty: where the focus is).
  void Key(const std::string& selector, const std::string& key, bool down) {
    json::object r{{"op", "key"}, {"key", key}, {"down", down}};
    if (!selector.empty()) r["selector"] = selector;
    driver_.Request(std::move(r));
  }
  void Viewport(int width, int height) {
    driver_.Request({{"op", "viewport"}, {"width", width}, {"height", height}});
  }
  void Screenshot(const std::string& path) {
    driver_.Request({{"op", "screenshot"}, {"path", path}});
  }
  // The window's point that shows the screen's point at (fx, fy), 0 to 1 across and down: the
  // picture is letterboxed inside its element, which is scrolled into view first unless
  // `as_it_is`.
  std::pair<double, double> PointOf(double fx, double fy, bool as_it_is = false) {
    const json::value at =
        Evaluate(std::string("(() => { const v = document.getElementById('screen');") +
                 (as_it_is ? "" : " v.scrollIntoView();") +
                 " const r = v.getBoundingClientRect(); const w = v.videoWidth, h = v.videoHeight;"
                 " const s = Math.min(r.width / w, r.height / h);"
                 " return [r.left + (r.width - w * s) / 2 + " +
                 std::to_string(fx) + " * w * s, r.top + (r.height - h * s) / 2 + " +
                 std::to_string(fy) + " * h * s]; })()");
    return {at.as_array()[0].to_number<double>(), at.as_array()[1].to_number<double>()};
  }
  // Asks the machine for a session with a typed key.
  void ConnectWith(const std::string& device, const std::string& key) {
    Click("button[data-device-id=\"" + device + "\"]");
    Fill("#access-key", key);
    Click("#key-form button[type=submit]");
  }
  // With `made_up`, the page's answers prove a made-up DTLS fingerprint (with a valid proof over
  // it) while the browser's DTLS goes on with its own certificate, as a party on the signalling
  // path that completes DTLS itself would; without, they prove the browser's own again.
  void ProveAMadeUpFingerprint(bool made_up) {
    const json::value done = Evaluate(made_up ? R"((() => {
      const proof = window.trdProof;
      proof.trueSignAnswer = proof.trueSignAnswer || proof.signAnswer;
      proof.signAnswer = (labels, key, session, offer, sdp) => {
        const made = Array.from(crypto.getRandomValues(new Uint8Array(32)),
                                (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(':');
        return proof.trueSignAnswer(labels, key, session, offer,
            sdp.replace(/^a=fingerprint:\S+ [0-9A-Fa-f:]+/gm, 'a=fingerprint:sha-256 ' + made));
      };
      return true;
    })())"
                                              : R"((() => {
      const proof = window.trdProof;
      if (proof.trueSignAnswer) proof.signAnswer = proof.trueSignAnswer;
      return true;
    })())");
    if (!done.is_bool() || !done.as_bool()) throw std::runtime_error("the page's proof wasn't set");
  }
  // Asks for a session once; the state it came to once it connected (its control channel's
  // hello read, frames decoded) or ended otherwise. A session asked for right after the last
  // one ended finds the machine free: the relay hands the daemon the last session's bye before
  // this request, the daemon reads the request only once that session has let the machine go,
  // and the "ended" it sends for a session it ends itself comes after it has let it go.
  std::optional<json::object> Connect(const std::string& device, const std::string& key) {
    ConnectWith(device, key);
    return WaitState([](const json::object& s) {
      const std::string phase = Str(s, "phase");
      return (phase == "connected" && s.at("hello").is_object() && Int(s, "framesDecoded") > 0) ||
             phase == "declined" || phase == "ended" || phase == "failed";
    });
  }
  // Waits until `done` holds for the page's state; the last state read.
  std::optional<json::object> WaitState(const std::function<bool(const json::object&)>& done,
                                        std::chrono::milliseconds limit = kLong) {
    std::optional<json::object> last;
    const bool ok = WaitUntil(
        [&] {
          last = State();
          return done(*last);
        },
        limit, 100ms);
    if (!ok) return std::nullopt;
    return last;
  }

 private:
  daemon::sessions::testing::TestViewerDriver driver_;
};

// The threads of a daemon that a viewer session's engine runs: its pipeline's own (named after
// the pipeline's webrtcbin, its ICE agent's among them) and the SCTP stack's, which lives while
// an association does. None once every session has ended. (The streaming threads of the
// engine's task pool stay as idle pool threads and keep their last names, so they tell nothing.)
inline std::vector<std::string> SessionThreads(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(entry.path().string() + "/comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (name.rfind("webrtcbin", 0) == 0 || name.rfind("SCTP ", 0) == 0) names.push_back(name);
  }
  return names;
}

// Waits until none of the daemon's session threads is left; those still there when it gives up.
inline std::string SessionThreadsLeft(pid_t pid) {
  std::vector<std::string> left;
  WaitUntil(
      [&] {
        left = SessionThreads(pid);
        return left.empty();
      },
      kLong, 100ms);
  std::string text;
  for (const auto& name : left) text += (text.empty() ? "" : ", ") + name;
  return text;
}

// Everything a run holds, and the steps that make it; each step gives what went wrong, or
// nothing.
struct Road {
  World world;
  std::unique_ptr<Background> relay, backend, indicators;
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<OperatorPage> page;
  std::string key, device, viewer_url;

  // The programs from a run's arguments: the daemon, the agent, trd-launchd, the indicator,
  // the source folder and node. False (with the usage written) when they aren't given.
  static bool TakePrograms(int argc, char** argv) {
    if (!system_test::TakePrograms(argc, argv) || argc < 7) {
      std::fprintf(stderr,
                   "usage: %s <daemon built for the local backend> <agent> <trd-launchd> "
                   "<indicator> <source folder> <node> [...]\n",
                   argv[0]);
      return false;
    }
    g_indicator = argv[4];
    g_source = argv[5];
    g_node = argv[6];
    return true;
  }

  // The installed programs, the relay and the backend, and the console with a user signed in,
  // a counter drawn on it and the input recorder.
  std::string Prepare(int width, int height) {
    if (!world.CanRun()) return world.skip;
    // The daemon's peer connections gather on the interfaces other than loopback, as on a
    // real machine: the private network gets one, a pair of virtual Ethernet ends, with the
    // default route through it. Chromium, as operators run it, gathers only where a default
    // route leads (and names its host candidates in mDNS there); without one it sends none.
    if (std::system("ip link add trd-road0 type veth peer name trd-road1 &&"
                    " ip addr add 10.203.0.1/24 dev trd-road0 &&"
                    " ip addr add 10.203.0.2/24 dev trd-road1 &&"
                    " ip link set trd-road0 up && ip link set trd-road1 up &&"
                    " ip route add default via 10.203.0.2 dev trd-road0") != 0) {
      return "no virtual Ethernet interface in the private network";
    }
    fs::create_directories(kWork);
    fs::permissions(kWork, fs::perms(0700));
    world.Install();
    fs::copy_file(g_indicator, kIndicatorPath, fs::copy_options::overwrite_existing);

    // The local relay, then the local backend that names it; the backend's port is the one
    // the daemon's build names.
    const std::string relay_state = std::string(kWork) + "/relay";
    const std::string backend_state = std::string(kWork) + "/backend";
    fs::create_directories(relay_state);
    fs::create_directories(backend_state);
    const std::string cert = std::string(kAuthority) + "/server.pem";
    const std::string cert_key = std::string(kAuthority) + "/server.key";
    relay = std::make_unique<Background>(
        std::vector<std::string>{g_node, g_source + "/tools/relay/relay.mjs", "serve", "--state",
                                 relay_state, "--cert", cert, "--key", cert_key, "--backend-state",
                                 backend_state, "--host", "127.0.0.1", "--port", "0",
                                 "--viewer-host", "127.0.0.1", "--viewer-port", "0"},
        "relay");
    std::istringstream listening(relay->FirstLine());
    std::string word, relay_port, viewer_port;
    listening >> word >> relay_port >> viewer_port;
    if (word != "listening") return "the local relay didn't start: " + relay->Errors();
    viewer_url = "http://127.0.0.1:" + viewer_port + "/";
    backend = std::make_unique<Background>(
        std::vector<std::string>{g_node, g_source + "/tools/backend/backend.mjs", "serve",
                                 "--state", backend_state, "--cert", cert, "--key", cert_key,
                                 "--host", "127.0.0.1", "--port", "8443", "--relay",
                                 "wss://127.0.0.1:" + relay_port + "/v1/agent/connect"},
        "backend");
    if (backend->FirstLine().rfind("listening", 0) != 0) {
      return "the local backend didn't start: " + backend->Errors();
    }

    world.xvfb = platform::screen::testing::XvfbServer::Start(width, height);
    if (!world.xvfb) return "Xvfb can't start";
    world.recorder =
        std::make_unique<platform::input::testing::XEventRecorder>(world.xvfb->display());
    world.counter =
        std::make_unique<ScreenCounter>(world.xvfb->display(), width, 100ms, /*gray=*/true);
    SignIn(std::pair{kUserA, kSessionA}, world.xvfb->display());
    return {};
  }

  // The daemon, which launches the signed-in user's agent.
  std::string StartDaemon() {
    daemon = std::make_unique<Daemon>();
    const size_t mark = DaemonLog::Mark();
    daemon->Start();
    if (!DaemonLog::WaitFor("HelperSupervisorService\\[508\\]", 1, mark)) return "no agent";
    return {};
  }

  // The service manager's stand-in, which runs the signed-in user's indicator.
  std::string StartIndicators() {
    const size_t mark = DaemonLog::Mark();
    indicators = std::make_unique<Background>(
        std::vector<std::string>{g_launchd, "--indicator", kIndicatorPath, "--display",
                                 world.xvfb->display(), "--throttle", "1"},
        "launchd");
    if (!DaemonLog::WaitFor("IndicatorSupervisorService\\[607\\]", 1, mark)) {
      return "no indicator: " + indicators->Errors();
    }
    return {};
  }

  // A new access key, as a person would choose one.
  static std::string NewKey() {
    const auto [rc, key] = RunWithInput({g_node, g_source + "/tools/access_key.mjs",
                                         g_source + "/daemon/remote/access_key_labels.json"},
                                        "");
    return rc == 0 ? Trimmed(key) : std::string();
  }

  // Enrolled as an install script enrolls the machine: an install token of the backend and a
  // new access key on standard input.
  std::string Enroll() {
    const auto [token_rc, token] =
        RunWithInput({g_node, g_source + "/tools/backend/backend.mjs", "token", "--state",
                      std::string(kWork) + "/backend"},
                     "");
    if (token_rc != 0) return "no install token";
    key = NewKey();
    if (key.empty()) return "no access key";
    const auto [rc, outcome] = RunWithInput({std::string(kContents) + "/MacOS/TovanRemoteDesktop",
                                             "enroll", "--access-key-input", "--report-outcome"},
                                            Trimmed(token) + "\n" + key + "\n");
    if (rc != 0 || Trimmed(outcome) != "enrolled") {
      return "enroll answered " + std::to_string(rc) + ": " + outcome;
    }
    return {};
  }

  // The operator's page, once the relay lists the machine as connected, needing its key, with
  // its readiness told; `device` is the machine's id there. A browser that can't start is
  // `unavailable`, which the world keeps as the reason its cases are skipped.
  std::string OpenPage(std::string* unavailable) {
    page = std::make_unique<OperatorPage>();
    if (!page->Start(viewer_url, unavailable)) {
      if (!unavailable->empty()) world.skip = *unavailable;
      return "no browser";
    }
    const auto listed = page->WaitState([](const json::object& s) {
      const json::array& machines = s.at("machines").as_array();
      return machines.size() == 1 && machines[0].at("connected").as_bool() &&
             machines[0].at("accessKeyRequired").as_bool() &&
             machines[0].as_object().contains("status") && machines[0].at("status").is_object();
    });
    if (!listed) return "the machine isn't listed: " + json::serialize(page->State());
    device = Str(listed->at("machines").as_array()[0].as_object(), "deviceId");
    return {};
  }

  // How many frames of a type the daemon has sent the relay (the relay records each one as
  // it reads it). The daemon says "ended" once a session has released everything it held, so
  // a new request after it can't find the machine busy.
  static size_t FramesFromDevice(const std::string& type) {
    size_t n = 0;
    std::istringstream lines(ReadFile(std::string(kWork) + "/relay/frames.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      boost::system::error_code ec;
      const json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const json::value* frame = v.as_object().if_contains("frame");
      if (frame != nullptr && frame->is_object() && Str(frame->as_object(), "type") == type) ++n;
    }
    return n;
  }
  static bool WaitForFramesFromDevice(const std::string& type, size_t count) {
    return WaitUntil([&] { return FramesFromDevice(type) >= count; }, kLong, 20ms);
  }

  std::string Tail() const {
    const auto lines = DaemonLog::Lines();
    std::string out = "\n--- daemon log:\n";
    for (size_t i = lines.size() > 160 ? lines.size() - 160 : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
    if (relay) out += "--- relay:\n" + relay->Errors();
    const std::string helper = ReadFile(std::string(kDb) + "/logs/helper.log");
    return out + "--- helper log:\n" +
           helper.substr(helper.size() > 4000 ? helper.size() - 4000 : 0);
  }
};

// The main of a test program on the road: the programs from its arguments, the folder its
// pictures go to (the seventh), then every case.
inline int RunRoadTests(int argc, char** argv, std::string* pictures) {
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (!Road::TakePrograms(argc, argv) || argc < 8) return 2;
  *pictures = argv[7];
  return RUN_ALL_TESTS();
}

// The test suites that run their cases in order over one world of the whole road. A suite's
// SetUpTestSuite calls SetUpRoad with how far the world is to be made before its first case:
// only the world (the programs installed, the relay, the backend, the console), or also the
// daemon with its agent and the user's indicator, enrolled, or also the page, listed with the
// machine. A step that fails fails every case; a world that can't be made here skips them.
class RoadSuite : public ::testing::Test {
 public:
  // A suite's program: its cases over the programs its arguments name (Road::TakePrograms).
  static int Main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    if (!Road::TakePrograms(argc, argv)) return 2;
    return RUN_ALL_TESTS();
  }

 protected:
  enum class Made { kWorld, kEnrolled, kWithPage };

  static void SetUpRoad(Made made, int width = 1280, int height = 720) {
    road_ = new Road();
    Road& r = *road_;
    r.world.skip = r.Prepare(width, height);
    if (!r.world.skip.empty() || made == Made::kWorld) return;
    for (const auto& step : {&Road::StartDaemon, &Road::StartIndicators, &Road::Enroll}) {
      setup_failure_ = (r.*step)();
      if (!setup_failure_.empty()) return;
    }
    if (made != Made::kWithPage) return;
    std::string unavailable;
    setup_failure_ = r.OpenPage(&unavailable);
  }
  static void TearDownTestSuite() {
    if (road_->page) road_->page->Stop();
    road_->indicators.reset();
    if (road_->daemon) road_->daemon->Stop();
    delete road_;
    road_ = nullptr;
  }
  void SetUp() override {
    if (!road_->world.skip.empty()) GTEST_SKIP() << road_->world.skip;
    ASSERT_EQ(setup_failure_, "") << road_->Tail();
  }
  void TearDown() override {
    if (road_->world.skip.empty()) World::ExpectNoSanitizerReports();
  }
  static Road& road() { return *road_; }

  static inline Road* road_ = nullptr;
  static inline std::string setup_failure_;
};

}  // namespace trd::system_test

// Opens the operator's page of `road` from a test's body: the case is skipped where no browser
// can start here, and fails where the page doesn't list the machine.
#define TRD_OPEN_PAGE_OR_SKIP(road)                             \
  do {                                                          \
    std::string unavailable_;                                   \
    const std::string opened_ = (road).OpenPage(&unavailable_); \
    if (!unavailable_.empty()) GTEST_SKIP() << unavailable_;    \
    ASSERT_EQ(opened_, "") << (road).Tail();                    \
  } while (false)
