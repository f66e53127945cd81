// The agent's supervision with real processes: the service on "helper.sock" in the daemon
// directory, the launchctl stand-in, the test agent, the console record. Runs as root inside
// a private mount namespace (tmpfs over /var/db and /run/com.qk.vrx.remote-desktop), set up by
// run_in_namespace.sh, so the real paths are used.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/posix_files.h"
#include "base/test_wait.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/supervision/helper_supervisor_service.h"
#include "daemon/supervision/testing/console_record.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::supervision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* g_agent = nullptr;
const char* g_launchctl = nullptr;
const char* g_launchd = nullptr;

constexpr const char* kContents = "/var/db/install/Tovan Remote Desktop.app/Contents";
using testing::kConsoleRecord;
using testing::SignInAtConsole;
constexpr const char* kAgentFolder = "/var/db/trd-test-agent";

class Lines final : public host::logging::LogSink {
 public:
  void Write(const host::logging::LogEntry& e) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::to_string(e.event_id) + " " + std::string(e.message) +
                     (e.failure.empty() ? "" : " | " + std::string(e.failure)));
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Waits until a line of event `id` matching `pattern` is there (counting `nth`, from 1).
  std::optional<std::string> WaitFor(int id, const std::string& pattern = ".*", int nth = 1,
                                     std::chrono::milliseconds limit = base::testing::kGenerous) {
    std::regex re(pattern);
    std::optional<std::string> found;
    base::testing::WaitUntil(
        [&] {
          int seen = 0;
          for (const auto& l : All()) {
            if (l.rfind(std::to_string(id) + " ", 0) == 0 && std::regex_search(l, re) &&
                ++seen == nth) {
              found = l;
              return true;
            }
          }
          return false;
        },
        limit, 20ms);
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Records what reaches the daemon's sink, in order.
class RecordingSink final : public IHelperSink {
 public:
  asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& m,
                                             const ConsoleView&) override {
    std::lock_guard lock(mutex_);
    if (m.has_video_frame()) frames.push_back(m.video_frame().capture_time_us());
    co_return;
  }
  void OnHelperChanged() override {
    std::lock_guard lock(mutex_);
    ++changes;
  }
  void OnConsoleMoving(ConsoleOwnerKind kind) override {
    std::lock_guard lock(mutex_);
    if (fail_moves) throw std::runtime_error("the sink is broken");
    moves.push_back(kind);
  }
  std::vector<uint64_t> Frames() {
    std::lock_guard lock(mutex_);
    return frames;
  }
  std::mutex mutex_;
  std::vector<uint64_t> frames;
  std::vector<ConsoleOwnerKind> moves;
  int changes = 0;
  bool fail_moves = false;
};

void Mode(const std::string& mode) {
  testing::WriteWhole(std::string(kAgentFolder) + "/mode", mode + "\n");
}

std::string Report(int pid) {
  std::ifstream in(std::string(kAgentFolder) + "/" + std::to_string(pid));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int PidOf(const std::string& line) {
  std::smatch m;
  std::regex_search(line, m, std::regex("helper ([0-9]+)"));
  return std::stoi(m[1]);
}

class SupervisionSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || g_agent == nullptr) GTEST_SKIP() << "needs root and the test agent";
    fs::remove_all("/var/db/install");
    fs::remove_all(kAgentFolder);
    fs::create_directories(std::string(kContents) + "/MacOS");
    std::string helper_dir =
        std::string(kContents) + "/Helpers/Tovan Remote Desktop.app/Contents/MacOS";
    fs::create_directories(helper_dir);
    fs::copy_file(g_agent, helper_dir + "/TovanRemoteDesktopHelper",
                  fs::copy_options::overwrite_existing);
    for (auto& e : fs::recursive_directory_iterator("/var/db/install")) {
      ::chmod(e.path().c_str(), e.is_directory() ? 0755 : 0755);
    }
    fs::create_directories(kAgentFolder);
    ::chmod("/run/com.qk.vrx.remote-desktop", 0755);
    Mode("normal");
    ::unlink(kConsoleRecord);
    ipc::SocketPeers::SetProcessSessionSource([](int32_t pid, uint64_t start) {
      return platform::launchd::AuditSessions::Of(pid, start,
                                                  platform::launchd::AuditSessionRegistry());
    });
    directory_ = host::SocketDirectory::Open("/var/db/com.qk.vrx.remote-desktop", 0);
    loggers_ = std::make_unique<host::logging::LoggerFactory>(lines_);
  }

  void Start(HelperSupervisorTimings timings = HelperSupervisorTimings::Default()) {
    link_ = std::make_shared<HelperLink>(pool_.get_executor(), link_clock_);
    HelperSupervisorService::Settings settings;
    settings.content_root = std::string(kContents) + "/MacOS";
    settings.launchctl = g_launchctl;
    settings.timings = timings;
    service_ = std::make_shared<HelperSupervisorService>(
        pool_.get_executor(), directory_, status_, link_, sink_, nullptr, *loggers_, settings);
    asio::co_spawn(pool_, service_->StartAsync({}), asio::use_future).get();
  }
  void Stop() {
    if (!service_) return;
    asio::co_spawn(pool_, service_->StopAsync({}), asio::use_future).get();
    service_.reset();
  }
  void TearDown() override {
    Stop();
    ipc::SocketPeers::SetProcessSessionSource(nullptr);
  }

  asio::thread_pool pool_{4};
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
  std::unique_ptr<host::logging::LoggerFactory> loggers_;
  std::shared_ptr<host::SocketDirectory> directory_;
  std::shared_ptr<HelperStatus> status_ = std::make_shared<HelperStatus>();
  std::shared_ptr<HelperLink> link_;
  // The link's millisecond clock, which times an agent's run against the stable run.
  HelperLink::Clock link_clock_ = HelperLink::DefaultClock;
  std::atomic<int64_t> link_moved_ms_{0};
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<HelperSupervisorService> service_;
};

TEST_F(SupervisionSystemTest, LaunchesTheAgentInTheSessionAndCarriesItsFrames) {
  SignInAtConsole(65534, 501);
  Start();
  auto started = lines_->WaitFor(504, "started in audit session 501");
  ASSERT_TRUE(started) << ::testing::PrintToString(lines_->All());
  int pid = PidOf(*started);
  ASSERT_TRUE(lines_->WaitFor(508)) << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(status_->Current().Connected);

  // Started through "launchctl asuser" in this same process, with nothing of the daemon's.
  std::string report = Report(pid);
  EXPECT_NE(report.find("env PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("env "), report.find("env PATH="));
  EXPECT_EQ(report.find("env ", report.find("env PATH=") + 1), std::string::npos) << report;
  EXPECT_NE(report.find("cwd /\n"), std::string::npos) << report;
  EXPECT_NE(report.find("uid 0\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 0 /dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 1 /dev/null\n"), std::string::npos) << report;
  EXPECT_NE(report.find("fd 2 /var/db/com.qk.vrx.remote-desktop/logs/helper.log\n"),
            std::string::npos)
      << report;
  // Descriptor 3 is the report being written; nothing else of the daemon's came along.
  EXPECT_NE(report.find("fd 3 /var/db/trd-test-agent/" + std::to_string(pid) + "\n"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("fd 4 "), std::string::npos) << report;
  EXPECT_EQ(platform::launchd::AuditSessionRegistry().SessionOf(
                pid, *platform::process::ProcessReadings::StartTime(pid)),
            501);

  // The agent's queue is attached just after its acceptance is logged and reported.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return link_->IsAttached(); }));
  pb::ServiceToHelper start;
  start.mutable_start_video()->mutable_settings()->set_target_bitrate_bps(4'000'000);
  ASSERT_TRUE(link_->TrySend(start));
  base::testing::WaitUntil([&] { return sink_->Frames().size() >= 3; });
  auto frames = sink_->Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));

  // A daemon stop closes the connection; the agent takes that as a normal close.
  Stop();
  EXPECT_TRUE(lines_->WaitFor(501));
  EXPECT_TRUE(lines_->WaitFor(
      515, "Session helper " + std::to_string(pid) + " exited; peak footprint [0-9]+ MiB"))
      << ::testing::PrintToString(lines_->All());
  EXPECT_FALSE(status_->Current().Connected);
  EXPECT_FALSE(
      fs::exists("/run/com.qk.vrx.remote-desktop/audit-sessions/process-" + std::to_string(pid)))
      << "the session record goes with the process";
}

TEST_F(SupervisionSystemTest, AKilledAgentIsStartedAgainWithBackOff) {
  SignInAtConsole(65534, 502);
  Start();
  auto first = lines_->WaitFor(508);
  ASSERT_TRUE(first);
  int pid = PidOf(*first);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(lines_->WaitFor(517, "exited: signal 9")) << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(519, "again in 00:00:01 \\(1 failures"));
  auto second = lines_->WaitFor(508, ".*", 2);
  ASSERT_TRUE(second);
  ::kill(PidOf(*second), SIGKILL);
  EXPECT_TRUE(lines_->WaitFor(519, "again in 00:00:02 \\(2 failures"));
  EXPECT_TRUE(lines_->WaitFor(508, ".*", 3));
}

TEST_F(SupervisionSystemTest, AStableRunResetsTheBackOff) {
  SignInAtConsole(65534, 507);
  HelperSupervisorTimings timings;
  timings.StableRun = 1500ms;
  // The link's clock runs on, and leaps when the test moves it on.
  link_clock_ = [this] { return HelperLink::DefaultClock() + link_moved_ms_.load(); };
  Start(timings);
  auto first = lines_->WaitFor(508);
  ASSERT_TRUE(first);
  ::kill(PidOf(*first), SIGKILL);
  ASSERT_TRUE(lines_->WaitFor(519, "1 failures"));
  auto second = lines_->WaitFor(508, ".*", 2);
  ASSERT_TRUE(second);
  // The second run lasts longer than a stable run.
  link_moved_ms_ += 1700;
  ::kill(PidOf(*second), SIGKILL);
  // Stable: started again at once, and the next failure counts from one.
  auto third = lines_->WaitFor(508, ".*", 3);
  ASSERT_TRUE(third) << ::testing::PrintToString(lines_->All());
  int backoffs = 0;
  for (const auto& line : lines_->All()) backoffs += line.rfind("519 ", 0) == 0;
  EXPECT_EQ(backoffs, 1);
  ::kill(PidOf(*third), SIGKILL);
  EXPECT_TRUE(lines_->WaitFor(519, "again in 00:00:01 \\(1 failures", 2));
}

TEST_F(SupervisionSystemTest, AnAgentThatStaysAfterTheCloseIsKilled) {
  Mode("linger");
  SignInAtConsole(65534, 508);
  HelperSupervisorTimings timings;
  timings.ExitGrace = 1s;
  Start(timings);
  auto accepted = lines_->WaitFor(508);
  ASSERT_TRUE(accepted);
  auto before = std::chrono::steady_clock::now();
  Stop();
  EXPECT_GE(std::chrono::steady_clock::now() - before, 1s);
  EXPECT_TRUE(lines_->WaitFor(517, "Session helper " + std::to_string(PidOf(*accepted)) +
                                       " exited: 8 \\(Terminated, or launchctl's own\\)"))
      << ::testing::PrintToString(lines_->All());
}

TEST_F(SupervisionSystemTest, VideoWithoutFramesEndsTheConnection) {
  Mode("noframes");
  SignInAtConsole(65534, 509);
  HelperSupervisorTimings timings;
  timings.FrameTimeout = 1500ms;
  timings.FramesPoll = 250ms;
  Start(timings);
  ASSERT_TRUE(lines_->WaitFor(508));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return link_->IsAttached(); }));
  pb::ServiceToHelper start;
  start.mutable_start_video();
  ASSERT_TRUE(link_->TrySend(start));
  EXPECT_TRUE(lines_->WaitFor(512, "connection ended: FramesStopped"))
      << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(519, "1 failures"));
}

TEST_F(SupervisionSystemTest, AGrantTurnedOnReplacesTheAgentWithoutBackOff) {
  Mode("grants");
  SignInAtConsole(65534, 510);
  Start();
  ASSERT_TRUE(lines_->WaitFor(509, "health: GrantsNeedRestart"));
  EXPECT_TRUE(lines_->WaitFor(530)) << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(508, ".*", 2));
  EXPECT_TRUE(lines_->WaitFor(530, ".*", 3));
  // Three in a row at most; then only the Screen Recording recheck may replace it.
  EXPECT_TRUE(lines_->WaitFor(508, ".*", 4));
  EXPECT_FALSE(lines_->WaitFor(530, ".*", 4, 1500ms));
  for (const auto& line : lines_->All()) EXPECT_NE(line.rfind("519 ", 0), 0u) << line;
}

TEST_F(SupervisionSystemTest, AnAgentThatCrashesBeforeConnectingIsNotWaitedFor) {
  Mode("crash");
  SignInAtConsole(65534, 503);
  Start();
  ASSERT_TRUE(lines_->WaitFor(505)) << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(517, "exited: 3 \\(UntrustedServer, or launchctl's own\\)"));
  EXPECT_TRUE(lines_->WaitFor(519, "1 failures"));
}

TEST_F(SupervisionSystemTest, ASilentAgentIsEndedAsHung) {
  Mode("silent");
  SignInAtConsole(65534, 504);
  HelperSupervisorTimings timings;
  timings.LivenessTimeout = 2s;
  Start(timings);
  ASSERT_TRUE(lines_->WaitFor(508));
  auto hung = lines_->WaitFor(512, "connection ended: Hung");
  ASSERT_TRUE(hung) << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(515)) << "closing the connection ends it";
}

TEST_F(SupervisionSystemTest, AnAgentOverTheMemoryCapIsEnded) {
  Mode("allocate");
  SignInAtConsole(65534, 505);
  Start();
  auto over = lines_->WaitFor(525, "uses 1[0-9]{3} MiB, over its 1024 MiB cap", 1,
                              base::testing::kGenerous);
  ASSERT_TRUE(over) << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(
      517, "exited: 8 \\(Terminated, or launchctl's own\\); peak footprint 1[0-9]{3} MiB"))
      << ::testing::PrintToString(lines_->All());
}

TEST_F(SupervisionSystemTest, AConsoleChangeReplacesTheAgentAndForeignPeersGetNothing) {
  SignInAtConsole(65534, 506);
  Start();
  auto first = lines_->WaitFor(508);
  ASSERT_TRUE(first);

  // Root, but not the launched process: the connection closes without a byte. Another user
  // can't even connect. The children keep to system calls, beside the supervisor's threads.
  const std::string path = "/var/db/com.qk.vrx.remote-desktop/helper.sock";
  const std::string hello("\x02\x00\x00\x00\x0a\x00", 6);
  for (uid_t uid : {0u, 65534u}) {
    ipc::testing::PeerProcess child([&] {
      if (uid != 0 && !ipc::testing::DropTo(uid)) return 10;
      int fd = ipc::testing::ConnectUnix(path);
      if (fd < 0) return uid == 0 ? 11 : 0;
      ipc::testing::WriteAll(fd, hello);
      // Nothing written: the end of the stream, or a reset for the Hello nobody read.
      return ipc::testing::ReadsEnd(fd) ? 0 : 12;
    });
    EXPECT_EQ(child.Wait(), 0) << "uid " << uid;
  }
  EXPECT_TRUE(lines_->WaitFor(521, "CallerRejected, WrongSession"))
      << ::testing::PrintToString(lines_->All());

  // Another user signs in: the old agent goes, one starts for the new session, inside it (with
  // the session's display).
  ASSERT_TRUE(platform::launchd::AuditSessionRegistry().RegisterSession(600, {1, ":77"}));
  SignInAtConsole(1, 600);
  EXPECT_TRUE(lines_->WaitFor(513, "from audit session 506 to audit session 600"))
      << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(515, "Session helper " + std::to_string(PidOf(*first))));
  EXPECT_TRUE(lines_->WaitFor(504, "started in audit session 600"));
  auto second = lines_->WaitFor(508, ".*", 2);
  ASSERT_TRUE(second);
  std::string report = Report(PidOf(*second));
  EXPECT_NE(report.find("env DISPLAY=:77\n"), std::string::npos) << report;
  EXPECT_NE(report.find("env PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << report;
  {
    std::lock_guard lock(sink_->mutex_);
    ASSERT_FALSE(sink_->moves.empty());
    EXPECT_EQ(sink_->moves.front(), ConsoleOwnerKind::SignedIn);
  }
  // Signed out: the console is at the login window; nothing is launched, the agent is stopped.
  ::unlink(kConsoleRecord);
  EXPECT_TRUE(lines_->WaitFor(513, "from audit session 600 to audit session 0"));
  EXPECT_TRUE(lines_->WaitFor(526));
}

TEST_F(SupervisionSystemTest, AConsoleWatchThatFailsIsLoggedAsAFault) {
  sink_->fail_moves = true;
  SignInAtConsole(65534, 506);
  Start();
  ASSERT_TRUE(lines_->WaitFor(508));
  SignInAtConsole(65534, 507);
  EXPECT_TRUE(lines_->WaitFor(513, "from audit session 506 to audit session 507"));
  EXPECT_TRUE(lines_->WaitFor(522, "the sink is broken"))
      << ::testing::PrintToString(lines_->All());
}

// How the sign-in reaches the console record. The daemon and the service manager each watch the
// record, so either may hear of it first.
enum class SignInWrite {
  // A new record renamed into place, as the session manager writes it.
  kRenamed,
  // Written in place and left open until the user's agent connected: the record's folder tells
  // nothing before the close, so the service manager, which reads the record every 50 ms, ends
  // the login window's job before the daemon hears of the sign-in.
  kHeldOpen,
};

void PrintTo(SignInWrite write, std::ostream* out) {
  *out << (write == SignInWrite::kRenamed ? "Renamed" : "HeldOpen");
}

class LoginWindowTest : public SupervisionSystemTest,
                        public ::testing::WithParamInterface<SignInWrite> {};

TEST_P(LoginWindowTest, OnlyTheLoginWindowsAgentJobIsAcceptedAtTheLoginWindow) {
  if (g_launchd == nullptr) GTEST_SKIP() << "needs trd-launchd";
  const bool held_open = GetParam() == SignInWrite::kHeldOpen;
  // A record that names the login window; writing the sign-in in place needs a file there.
  if (held_open) testing::WriteWhole(kConsoleRecord, "Name=loginwindow\n");
  Start();
  ASSERT_TRUE(lines_->WaitFor(526));
  // Nobody signed in: a root process that isn't the job is turned away with nothing written.
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, "/var/db/com.qk.vrx.remote-desktop/helper.sock");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(11);
    char buf[16];
    _exit(::read(fd, buf, sizeof buf) <= 0 ? 0 : 12);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(lines_->WaitFor(521, "CallerRejected, WrongProcess"))
      << ::testing::PrintToString(lines_->All());

  std::string helper = std::string(kContents) +
                       "/Helpers/Tovan Remote Desktop.app/Contents/MacOS/TovanRemoteDesktopHelper";
  // The service manager ends with the test, also when an assertion ends it early.
  struct ServiceManager {
    pid_t pid = 0;
    int End() {
      int status = 0;
      ::kill(pid, SIGTERM);
      ::waitpid(std::exchange(pid, 0), &status, 0);
      return status;
    }
    ~ServiceManager() {
      if (pid > 0) End();
    }
  } launchd{::fork()};
  if (launchd.pid == 0) {
    ::execl(g_launchd, g_launchd, "--helper", helper.c_str(), "--throttle", "1", nullptr);
    _exit(127);
  }
  auto attached = lines_->WaitFor(527);
  ASSERT_TRUE(attached) << ::testing::PrintToString(lines_->All());
  const std::string job = std::to_string(PidOf(*attached));
  EXPECT_TRUE(status_->Current().Connected);
  EXPECT_EQ(status_->Current().AuditSessionId, 0);

  // A sign-in: the job ends, and the agent is launched for the user's session.
  base::UniqueDescriptor record;
  if (held_open) {
    record.Reset(::open(kConsoleRecord, O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(record) << std::strerror(errno);
    const std::string text = testing::SignInRecord(65534, 700);
    ASSERT_EQ(::write(record.Get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  } else {
    SignInAtConsole(65534, 700);
  }
  EXPECT_TRUE(lines_->WaitFor(504, "started in audit session 700"))
      << ::testing::PrintToString(lines_->All());
  EXPECT_TRUE(lines_->WaitFor(508, "")) << ::testing::PrintToString(lines_->All());
  record.Reset();
  // The user's agent was launched only once the job's connection had given its slot back, so it
  // was admitted at its first try.
  for (const auto& line : lines_->All()) {
    EXPECT_EQ(line.find("Busy"), std::string::npos) << ::testing::PrintToString(lines_->All());
  }
  // The job's connection ended: closed by the daemon when its watch saw the move first (513), or
  // by the service manager ending the job first (511, and 513 as well when the watch saw the move
  // before the run was over). Either way the sinks heard of the move once.
  const std::regex job_ended(
      "^(513 The console moved from audit session 0 to audit session 700; "
      "replacing session helper " +
      job + "\\.|511 Session helper " + job + "'s connection ended)");
  int ends = 0;
  for (const auto& line : lines_->All()) ends += std::regex_search(line, job_ended);
  EXPECT_GE(ends, 1) << ::testing::PrintToString(lines_->All());
  {
    std::lock_guard lock(sink_->mutex_);
    EXPECT_EQ(sink_->moves, std::vector<ConsoleOwnerKind>{ConsoleOwnerKind::SignedIn});
  }
  status = launchd.End();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(SignIns, LoginWindowTest,
                         ::testing::Values(SignInWrite::kRenamed, SignInWrite::kHeldOpen),
                         [](const ::testing::TestParamInfo<SignInWrite>& info) {
                           return ::testing::PrintToString(info.param);
                         });

}  // namespace
}  // namespace trd::daemon::supervision

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc >= 3) {
    trd::daemon::supervision::g_agent = argv[1];
    trd::daemon::supervision::g_launchctl = argv[2];
  }
  if (argc >= 4) {
    trd::daemon::supervision::g_launchd = argv[3];
  }
  return RUN_ALL_TESTS();
}
