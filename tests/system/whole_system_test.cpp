// The whole system under the service-manager stand-in: the bundle (the test host in the
// daemon's place, the real agent and the real indicator) and its job files laid out where an
// install puts them, and trd-launchd running every job from its file. At the login window the
// daemon's job and the login window's agent run; a viewer session (headless Chromium) goes on
// across a sign-in, when the user's agent takes over and the user's indicator shows the pill
// (a picture of the screen is kept); the person's Stop on the pill ends the session, and the
// daemon killed with SIGKILL is started again by its job with the stop block and the audit
// records as they were. Runs as root in a private mount namespace and a private network with
// only loopback (viewer_session.sh); the cases run in order over one display.
#include <signal.h>

#include "platform/ui/testing/x_desktop.h"
#include "tools/harness/viewer_harness.h"

namespace trd::system_test {
namespace {

using platform::ui::XRect;
using platform::ui::testing::Screenshot;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr const char* kDaemonTarget = "system/com.qk.vrx.remote-desktop.daemon";
const std::string kIndicatorTarget =
    "gui/" + std::to_string(kUserA) + "/com.qk.vrx.remote-desktop.indicator";
// The pill's tint and its Stop button.
constexpr Screenshot::Rgb kPill{30, 30, 32};
constexpr Screenshot::Rgb kStopRed{255, 59, 48};
const std::vector<std::string> kAll = {"view", "control", "clipboard", "ctrlAltDel"};

std::string g_indicator, g_launchctl, g_jobs, g_screenshots, g_layout, g_uninstaller, g_version;

// `launchctl print <target>`: the lines of its description, or none when it fails.
std::optional<std::map<std::string, std::string>> Print(const std::string& target) {
  const std::string out = "/var/db/trd-print.out";
  const std::string command = g_launchctl + " print " + target + " >" + out + " 2>&1";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::map<std::string, std::string> fields;
  std::istringstream in(ReadFile(out));
  for (std::string line; std::getline(in, line);) {
    const size_t equals = line.find(" = ");
    if (line.empty() || line[0] != '\t' || equals == std::string::npos) continue;
    fields[line.substr(1, equals - 1)] = line.substr(equals + 3);
  }
  return fields;
}

// The pid of the running job, or 0.
pid_t RunningPid(const std::string& target) {
  auto fields = Print(target);
  if (!fields || (*fields)["state"] != "running") return 0;
  return static_cast<pid_t>(std::atoi((*fields)["pid"].c_str()));
}

// What the process runs (once it has run its program: a job's process is the service
// manager's own between its start and its exec).
std::string Executable(pid_t pid) {
  std::error_code ec;
  return pid == 0 ? "" : fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

std::string CommandLine(pid_t pid) {
  std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(text.begin(), text.end(), '\0', ' ');
  return text;
}

// A field of the process's status ("PPid", "Uid").
std::string Status(pid_t pid, const std::string& field) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":\t", 0) == 0) return line.substr(field.size() + 2);
  }
  return "";
}

// The login window's agent the daemon accepted first.
pid_t LoginWindowAgent() {
  std::smatch found;
  const std::regex accepted("HelperSupervisorService\\[527\\] Session helper ([0-9]+)");
  for (const auto& line : DaemonLog::Lines()) {
    if (std::regex_search(line, found, accepted)) return static_cast<pid_t>(std::stoi(found[1]));
  }
  return 0;
}

// The Stop button: its red in the pill's right half (the dot at the left is a red too).
std::optional<XRect> StopButton(const Screenshot& shot, const XRect& pill) {
  return shot.Bounds(kStopRed, 12, {pill.x + pill.width / 2, pill.y, pill.width / 2, pill.height});
}

// Every audit record's file with its text, in the records' order.
std::map<std::string, std::string> AuditFiles() {
  std::map<std::string, std::string> files;
  const std::string folder = std::string(kDb) + "/audit";
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() == ".json")
      files[entry.path().filename()] = ReadFile(entry.path());
  }
  return files;
}

class WholeSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World();
    World& w = *g_world;
    if (!w.CanRun()) return;
    // The bundle, the machine's grants and the job files, as an install lays them out (the
    // local run's own layout step).
    const std::string layout = "bash '" + g_layout + "' --daemon '" + g_host + "' --agent '" +
                               g_agent + "' --indicator '" + g_indicator + "' --uninstaller '" +
                               g_uninstaller + "' --version " + g_version + " --job-files '" +
                               g_jobs + "'";
    if (std::system(layout.c_str()) != 0) {
      ADD_FAILURE() << "the install's layout failed: " << layout;
      w.skip = "no install";
      return;
    }
    fs::create_directories(kState);
    w.xvfb = platform::screen::testing::XvfbServer::Start(kWidth, kHeight);
    if (!w.xvfb) {
      w.skip = "Xvfb can't start";
      return;
    }
    w.counter = std::make_unique<ScreenCounter>(w.xvfb->display(), kWidth);
    // The person at the machine: a pointer of their own, there before the indicator starts.
    g_person = std::make_unique<platform::ui::testing::PersonDevices>(w.xvfb->display());
    if (!g_person->ok()) {
      w.skip = "no second pointer on Xvfb";
      return;
    }
    w.viewer = std::make_unique<Viewer>();
    std::string why;
    if (!w.viewer->Start(&why)) w.skip = why;
  }
  static void TearDownTestSuite() {
    g_session.reset();
    if (g_world->host) g_world->host->Kill();
    // The service manager ends its jobs: the daemon, the agent, the indicator.
    g_world->StopLaunchd();
    if (g_world->viewer) g_world->viewer->Stop();
    g_person.reset();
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

  // The test signalling of the daemon the job runs.
  void AttachToTheDaemon() {
    world().host = std::make_unique<TestHost>();
    world().host->Attach();
  }

  // Waits until the pill shows, the same in two pictures in a row.
  std::optional<std::pair<Screenshot, XRect>> WaitForPill() {
    std::optional<XRect> last;
    std::optional<std::pair<Screenshot, XRect>> stable;
    WaitUntil(
        [&] {
          auto shot = Screenshot::Grab(world().xvfb->display());
          if (!shot) return false;
          auto pill = shot->Bounds(kPill, 2, shot->whole());
          const bool same = pill && last && *pill == *last;
          last = pill;
          if (!same || !StopButton(*shot, *pill)) return false;
          stable = std::make_pair(std::move(*shot), *pill);
          return true;
        },
        base::testing::kGenerous, 50ms);
    return stable;
  }

  static std::string Diagnostics() {
    return (g_session ? g_session->Tail() : ReadFile(kLog)) + "\n--- trd-launchd:\n" +
           ReadFile("/var/log/trd-launchd.log");
  }

  static inline std::unique_ptr<Session> g_session;
  static inline std::unique_ptr<platform::ui::testing::PersonDevices> g_person;
};

TEST_F(WholeSystem, AtTheLoginWindowTheJobsRunTheDaemonAndTheLoginWindowsAgent) {
  SignIn(std::nullopt, world().xvfb->display());
  world().StartLaunchd(/*jobs=*/true);
  // The daemon's job runs the bundle's daemon, as the job file names it.
  const std::string program = std::string(kContents) + "/MacOS/TovanRemoteDesktop";
  ASSERT_TRUE(WaitUntil([&] { return Executable(RunningPid(kDaemonTarget)) == program; }))
      << Diagnostics();
  EXPECT_EQ((*Print(kDaemonTarget))["path"],
            "/Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist");
  AttachToTheDaemon();
  // The login window's agent, run by its job with the job file's arguments, is accepted.
  ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[527\\] Session helper [0-9]+"))
      << Diagnostics();
  const pid_t agent = LoginWindowAgent();
  EXPECT_EQ(CommandLine(agent), world().HelperPath() + " --login-window ");
  EXPECT_EQ(Status(agent, "PPid"), std::to_string(world().launchd));
  // Nobody is signed in: no indicator job.
  EXPECT_FALSE(Print(kIndicatorTarget));
}

TEST_F(WholeSystem, AViewerSessionGoesOnAcrossTheSignInAndTheUsersIndicatorShowsThePill) {
  g_session = std::make_unique<Session>(world(), kAll);
  Session& session = *g_session;
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  const auto frames = session.Frames([](const auto& f) {
    return std::any_of(f.begin(), f.end(), [](const auto& x) { return x.at("valid").as_bool(); });
  });
  ASSERT_FALSE(frames.empty()) << session.Tail();
  const pid_t login_window_agent = LoginWindowAgent();

  // A user signs in: the switch is told, the user's agent (the daemon's) takes over, the login
  // window's agent is ended, and the session is bound to the user's account.
  const size_t mark = DaemonLog::Mark();
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  ASSERT_TRUE(session.Message("control", "\"desktopSwitching\"")) << session.Tail();
  ASSERT_TRUE(session.Message("control", "\"desktopSwitched\"")) << session.Tail();
  EXPECT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[508\\]", 1, mark)) << session.Tail();
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(login_window_agent)); }))
      << "the login window's agent outlived the sign-in";
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : AuditRecords("sessionBound")) {
      if (Str(r, "sessionId") == session.Id() && Str(r, "accountSid") == AccountOf(kUserA)) {
        return true;
      }
    }
    return false;
  })) << session.Tail();
  const uint32_t before = world().counter->Value();
  auto later = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > before;
    });
  });
  EXPECT_FALSE(later.empty()) << "the session goes on after the switch" << session.Tail();

  // The user's indicator job runs as the user, and shows the pill for the connected viewer.
  auto shown = WaitForPill();
  ASSERT_TRUE(shown) << Diagnostics();
  const pid_t indicator = RunningPid(kIndicatorTarget);
  // The daemon took it for the console user's indicator, the job of the user's session.
  EXPECT_TRUE(DaemonLog::WaitFor("IndicatorSupervisorService\\[616\\] Indicator " +
                                 std::to_string(indicator) + ", the console user's LaunchAgent"))
      << Diagnostics();
  EXPECT_EQ(Executable(indicator), std::string(kContents) + "/MacOS/TovanRemoteDesktopIndicator");
  EXPECT_EQ(Status(indicator, "Uid").substr(0, 2 * std::to_string(kUserA).size() + 1),
            std::to_string(kUserA) + "\t" + std::to_string(kUserA));
  fs::create_directories(g_screenshots);
  const std::string picture = g_screenshots + "/pill-under-the-service-manager.png";
  EXPECT_TRUE(shown->first.SavePng(picture));
  std::printf("The screen with the pill: %s\n", picture.c_str());
}

TEST_F(WholeSystem, ThePersonsStopOutlivesTheDaemonKilledAndStartedAgainByItsJob) {
  ASSERT_TRUE(g_session) << "runs after the session of the case before";
  Session& session = *g_session;
  auto shown = WaitForPill();
  ASSERT_TRUE(shown) << Diagnostics();
  const XRect stop = *StopButton(shown->first, shown->second);
  g_person->Click(stop.x + stop.width / 2, stop.y + stop.height / 2);
  auto notice = session.Message("control", "\"sessionEnded\"");
  ASSERT_TRUE(notice) << session.Tail();
  EXPECT_NE(Str(*notice, "head").find("\"reason\":\"localStop\""), std::string::npos);
  session.ExpectEnded("LocalStop");
  const std::string block = std::string(kDb) + "/local-stop";
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(block); })) << session.Tail();
  ASSERT_TRUE(WaitUntil([] { return !AuditRecords("localStop").empty(); })) << session.Tail();
  g_session.reset();

  // SIGKILL: no chance to tidy anything. The job starts the daemon again.
  const auto audit = AuditFiles();
  const std::string saved_block = ReadFile(block);
  const pid_t first = RunningPid(kDaemonTarget);
  ASSERT_NE(first, 0);
  const size_t mark = DaemonLog::Mark();
  world().host.reset();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(WaitUntil([&] {
    second = RunningPid(kDaemonTarget);
    return second != 0 && second != first;
  })) << Diagnostics();
  EXPECT_EQ((*Print(kDaemonTarget))["last exit code"], std::to_string(128 + SIGKILL));
  ASSERT_TRUE(DaemonLog::WaitFor("Long-running parts started", 1, mark)) << ReadFile(kLog);
  AttachToTheDaemon();

  // The block holds: a new request is declined for what is left of the 5 minutes.
  Session declined(world(), kAll);
  EXPECT_FALSE(declined.Request());
  EXPECT_EQ(Str(declined.Declined(), "reason"), "LocallyStopped");
  EXPECT_GT(Int(declined.Declined(), "retryMs"), 0);
  EXPECT_LE(Int(declined.Declined(), "retryMs"), 300'000);
  EXPECT_EQ(ReadFile(block), saved_block);
  // Every audit record written before the kill is there as it was, and the new daemon's
  // records come after them.
  ASSERT_TRUE(WaitUntil([] { return !AuditRecords("sessionDeclined").empty(); })) << ReadFile(kLog);
  const auto now = AuditFiles();
  for (const auto& [name, text] : audit) {
    auto kept = now.find(name);
    ASSERT_NE(kept, now.end()) << name << " is gone";
    EXPECT_EQ(kept->second, text) << name;
  }
  EXPECT_GT(now.size(), audit.size());
  EXPECT_GT(now.rbegin()->first, audit.rbegin()->first);
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  // A peer that went away (the daemon, the viewer's driver) is seen in the test's checks.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (!trd::system_test::TakePrograms(argc, argv)) return 2;
  if (argc < 11) {
    std::fprintf(stderr,
                 "usage: %s <test host> <agent> <trd-launchd> <indicator> <launchctl> "
                 "<job files> <screenshot folder> <install_layout.sh> <uninstall.sh> <version>\n",
                 argv[0]);
    return 2;
  }
  trd::system_test::g_indicator = argv[4];
  trd::system_test::g_launchctl = argv[5];
  trd::system_test::g_jobs = argv[6];
  trd::system_test::g_screenshots = argv[7];
  trd::system_test::g_layout = argv[8];
  trd::system_test::g_uninstaller = argv[9];
  trd::system_test::g_version = argv[10];
  return RUN_ALL_TESTS();
}
