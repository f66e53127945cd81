// The indicator's supervision with real processes: the service on "indicator.sock" in the
// daemon directory, test indicators of real users (the test accounts of
// platform/authorization's with_test_accounts.sh), the console record and the session
// registry, the authorization tool, and the service manager's stand-in running the indicator as
// the signed-in user's job. Runs as root inside private mount namespaces (run_in_namespace.sh
// and with_test_accounts.sh), so the real paths are used.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/host/clock.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/remote/testing/session_fakes.h"
#include "daemon/sessions/testing/clipboard_viewer.h"
#include "daemon/supervision/closed_indicators.h"
#include "daemon/supervision/helper_supervisor_service.h"
#include "daemon/supervision/indicator_supervisor_service.h"
#include "daemon/supervision/testing/console_record.h"
#include "daemon/support/testing/recording_audit_trail.h"
#include "platform/authorization/testing/run_with_input.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::supervision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::WaitUntil;

const char* g_indicator = nullptr;
const char* g_launchd = nullptr;
const char* g_authorize = nullptr;

using platform::authorization::testing::RunWithInput;
using testing::kConsoleRecord;
using testing::SignInAtConsole;
constexpr const char* kSessions = "/run/com.qk.vrx.remote-desktop/audit-sessions";
constexpr int32_t kSession = 601;

uint32_t EnvUid(const char* name) { return static_cast<uint32_t>(std::stoul(std::getenv(name))); }

// A test indicator driven through its standard input, run as `uid`, its process recorded in
// audit session `session` (none: not recorded) before it is told to connect.
class DrivenIndicator {
 public:
  DrivenIndicator(uint32_t uid, std::optional<int32_t> session) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                       ::setresuid(uid, uid, uid) != 0)) {
        _exit(98);
      }
      char* argv[] = {const_cast<char*>(g_indicator), const_cast<char*>("--driven"), nullptr};
      ::execv(g_indicator, argv);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (session) {
      std::optional<uint64_t> start;
      WaitUntil([&] {
        return (start = platform::process::ProcessReadings::StartTime(pid_)).has_value();
      });
      platform::launchd::AuditSessionRegistry().RegisterProcess(pid_, *start, *session);
    }
  }
  ~DrivenIndicator() {
    ::close(input_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(output_);
    platform::launchd::AuditSessionRegistry().ForgetProcess(pid_);
  }
  pid_t Pid() const { return pid_; }
  void Tell(const std::string& command) {
    std::string line = command + "\n";
    ASSERT_EQ(::write(input_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next line that matches, skipping others; none when none came in time.
  std::optional<std::string> Await(const std::string& pattern) {
    std::regex re(pattern);
    auto deadline = std::chrono::steady_clock::now() + base::testing::kGenerous;
    for (;;) {
      size_t end;
      while ((end = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        seen_.push_back(line);
        if (std::regex_search(line, re)) return line;
      }
      if (!base::testing::WaitReadable(output_, deadline)) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(output_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::string Seen() const { return ::testing::PrintToString(seen_); }
  // Connects and completes the handshake; the first status follows.
  void Attach() {
    Tell("connect");
    ASSERT_TRUE(Await("^connected$")) << Seen();
    Tell("hello");
    ASSERT_TRUE(Await("^welcome 1$")) << Seen();
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  std::string buffer_;
  std::vector<std::string> seen_;
};

class RecordingUninstall final : public ipc::IMenuUninstall {
 public:
  explicit RecordingUninstall(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  Started Start() override {
    ++starts;
    return Started{"/var/log/com.qk.vrx.remote-desktop.uninstall.log",
                   base::StartTask(executor_, Never(ended_.Token()))};
  }
  static asio::awaitable<void> Never(base::CancellationToken token) {
    co_await base::WaitAsync(token);
  }
  // The started process ends (with this daemon still running).
  void End() { ended_.Cancel(); }
  std::atomic<int> starts{0};

 private:
  asio::any_io_executor executor_;
  base::CancellationSource ended_;
};

class IndicatorSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 || g_indicator == nullptr || std::getenv("TRD_TEST_USER") == nullptr) {
      GTEST_SKIP() << "needs root, the test indicator and the test accounts";
    }
    user_ = EnvUid("TRD_TEST_USER_UID");
    admin_ = EnvUid("TRD_TEST_ADMIN_UID");
    account_ = remote::Accounts::GeneratedUid(user_);
    fs::remove_all(kSessions);
    ::mkdir(kSessions, 0700);
    ::chmod("/run/com.qk.vrx.remote-desktop", 0755);
    platform::launchd::AuditSessionRegistry().RegisterSession(kSession, {user_, ""});
    SignInAtConsole(user_, kSession);
    ipc::SocketPeers::SetProcessSessionSource([](int32_t pid, uint64_t start) {
      return platform::launchd::AuditSessions::Of(pid, start,
                                                  platform::launchd::AuditSessionRegistry());
    });
    directory_ = host::SocketDirectory::Open("/var/db/com.qk.vrx.remote-desktop", 0);
    auto console_users = std::make_shared<remote::ConsoleUserStore>(
        std::make_shared<platform::console::FileConsoleStore>(kConsoleRecord));
    sign_ins_ = std::make_shared<remote::SignIns>(
        [console_users] { return console_users->ReadSessions(); });
    sessions_ = std::make_shared<remote::ActiveSessions>(
        host::SystemClock::Instance(), std::make_shared<remote::testing::MemoryStopStore>(),
        std::make_shared<remote::testing::NullStopLog>(),
        std::make_shared<remote::testing::MemoryCloseStore>(),
        std::make_shared<remote::testing::NullCloseLog>(), sign_ins_);
  }
  void TearDown() override {
    Stop();
    ipc::SocketPeers::SetProcessSessionSource(nullptr);
  }

  void Start() {
    HelperSupervisorService::Settings helper_settings;
    helper_settings.console_record = kConsoleRecord;
    auto helper = std::make_shared<HelperSupervisorService>(pool_.get_executor(), directory_,
                                                            status_, link_, nullptr, nullptr,
                                                            loggers_.factory, helper_settings);
    IndicatorSupervisorService::Settings settings;
    settings.console_record = kConsoleRecord;
    settings.timings.FirstBackoff = 100ms;
    settings.timings.MaxBackoff = 400ms;
    settings.timings.SessionRecheck = 200ms;
    settings.clock = clock_;
    settings.console_session = [helper] { return helper->ConsoleAuditSession(); };
    settings.read_owner = [helper](int32_t session) { return helper->ReadOwner(session); };
    settings.make_support_file =
        [](base::CancellationToken) -> asio::awaitable<std::optional<ipc::SupportFileMade>> {
      co_return ipc::SupportFileMade{"Tovan_Remote_Desktop_macOS_Log_test.sf",
                                     std::vector<uint8_t>(2'621'440, 0x5a)};
    };
    settings.uninstall = uninstall_;
    service_ = std::make_shared<IndicatorSupervisorService>(
        pool_.get_executor(), directory_, sessions_, audit_, status_, link_, relay_, availability_,
        updates_,
        ipc::IndicatorAccessKey{[this] { return protected_.load(); },
                                [this](base::CancellationToken t) { return key_.WaitAsync(t); }},
        loggers_.factory, settings);
    asio::co_spawn(pool_, service_->StartAsync({}), asio::use_future).get();
    ASSERT_TRUE(loggers_.log->WaitFor(620));
  }
  void Stop() {
    if (!service_) return;
    asio::co_spawn(pool_, service_->StopAsync({}), asio::use_future).get();
    EXPECT_FALSE(service_->Failed());
    service_.reset();
  }
  std::vector<std::string> Lines(int id) { return loggers_.log->LinesOf(id); }
  std::string All() { return ::testing::PrintToString(loggers_.log->Lines()); }
  // Waits until the supervisor waits for the `nth` time in the console user's session.
  void AwaitWaiting(size_t nth) { ASSERT_TRUE(loggers_.log->WaitFor(615, nth)) << All(); }

  asio::thread_pool pool_{4};
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  uint32_t user_ = 0, admin_ = 0;
  std::string account_;
  struct DebugLoggers {
    std::shared_ptr<host::testing::MemoryLog> log = std::make_shared<host::testing::MemoryLog>();
    host::logging::LoggerFactory factory{log, host::logging::LogLevel::Debug};
  } loggers_;
  std::shared_ptr<host::SocketDirectory> directory_;
  std::shared_ptr<remote::SignIns> sign_ins_;
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::shared_ptr<support::testing::RecordingAuditTrail> audit_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
  std::shared_ptr<HelperStatus> status_ = std::make_shared<HelperStatus>();
  std::shared_ptr<HelperLink> link_ = std::make_shared<HelperLink>(pool_.get_executor());
  std::shared_ptr<sessions::ClipboardRelay> relay_ = std::make_shared<sessions::ClipboardRelay>();
  std::shared_ptr<sessions::testing::ClipboardViewer> viewer_ =
      sessions::testing::ClipboardViewer::AttachTo(*relay_);
  std::atomic<pb::AgentAvailability> available_{pb::AGENT_AVAILABILITY_NOT_CONNECTED};
  std::shared_ptr<ipc::AvailabilityWatch> availability_ = std::make_shared<ipc::AvailabilityWatch>(
      [this] { return available_.load(); },
      [](base::CancellationToken t) { return base::Delay(100ms, t); });
  std::shared_ptr<update::UpdateCheckState> updates_ = std::make_shared<update::UpdateCheckState>();
  std::atomic<bool> protected_{false};
  base::ChangeNotices key_;
  std::shared_ptr<RecordingUninstall> uninstall_ =
      std::make_shared<RecordingUninstall>(pool_.get_executor());
  std::shared_ptr<IndicatorSupervisorService> service_;
};

TEST_F(IndicatorSystemTest, OnlyTheConsoleUsersIndicatorInItsSessionIsAdmitted) {
  Start();
  AwaitWaiting(1);
  struct Refused {
    const char* who;
    uint32_t uid;
    std::optional<int32_t> session;
    const char* check;
  };
  for (const Refused& r :
       {Refused{"root", 0, kSession, "WrongAccount"},
        Refused{"another user", admin_, kSession, "WrongAccount"},
        Refused{"the user's other session", user_, kSession + 1, "WrongSession"}}) {
    SCOPED_TRACE(r.who);
    DrivenIndicator other(r.uid, r.session);
    other.Tell("connect");
    other.Tell("hello");
    ASSERT_TRUE(other.Await("^closed 0$")) << other.Seen();  // nothing written
    EXPECT_TRUE(WaitUntil([&] {
      auto debug = Lines(625);
      return !debug.empty() &&
             debug.back().find(std::string("(") + r.check + ")") != std::string::npos;
    })) << All();
  }
  EXPECT_TRUE(Lines(625).front().rfind("dbug: ", 0) == 0) << Lines(625).front();

  // Admitted, but gone before its Hello: the connection handed to a process of its own is
  // checked again at the handshake and refused.
  {
    DrivenIndicator leaving(user_, kSession);
    leaving.Tell("connect");
    ASSERT_TRUE(leaving.Await("^connected$"));
    EXPECT_TRUE(WaitUntil([&] { return !Lines(616).empty(); })) << All();
    leaving.Tell("handoff");
    ASSERT_TRUE(leaving.Await("^closed 0$")) << leaving.Seen();
    ASSERT_TRUE(loggers_.log->WaitFor(605)) << All();
    EXPECT_NE(Lines(605)[0].find("its peer failed the check (TokenUnreadable)"), std::string::npos)
        << Lines(605)[0];
    ASSERT_TRUE(loggers_.log->WaitFor(614)) << All();  // a failed run backs off
  }

  AwaitWaiting(2);
  DrivenIndicator indicator(user_, kSession);
  indicator.Attach();
  ASSERT_TRUE(indicator.Await("^status ")) << indicator.Seen();
  ASSERT_TRUE(loggers_.log->WaitFor(607)) << All();
  EXPECT_NE(Lines(607)[0].find("Indicator " + std::to_string(indicator.Pid()) + " connected."),
            std::string::npos);

  // More indicators while the first is served: the one connection of the socket is taken. As
  // many as the user likes leave one line a minute, the next one with the count not written.
  auto refused_as_busy = [&] {
    DrivenIndicator second(user_, kSession);
    second.Tell("connect");
    second.Tell("hello");
    ASSERT_TRUE(second.Await("^closed 0$")) << second.Seen();
  };
  for (int i = 0; i < 10; ++i) refused_as_busy();
  EXPECT_TRUE(WaitUntil([&] { return !Lines(621).empty(); })) << All();
  EXPECT_NE(Lines(621)[0].find("refused as it was accepted: Busy, Allowed."), std::string::npos)
      << Lines(621)[0];
  // The next indicator is accepted only after every refusal before it was logged.
  indicator.Tell("quit");
  AwaitWaiting(3);
  DrivenIndicator next(user_, kSession);
  next.Attach();
  EXPECT_EQ(Lines(621).size(), 1u) << All();
  clock_->Advance(60s);
  refused_as_busy();
  ASSERT_TRUE(WaitUntil([&] { return Lines(621).size() == 2; })) << All();
  EXPECT_NE(Lines(621)[1].find("Busy, Allowed. (9 more like it not written)"), std::string::npos)
      << Lines(621)[1];
}

TEST_F(IndicatorSystemTest, TheStatusFollowsWhatItShowsAndStopAndCloseTakeEffect) {
  Start();
  AwaitWaiting(1);
  DrivenIndicator indicator(user_, kSession);
  indicator.Attach();
  ASSERT_TRUE(
      indicator.Await("^status sessions= blocked=0 close=0 availability=3 update=0 key=0 "
                      "grants=none$"))
      << indicator.Seen();

  std::optional<remote::ActiveSessions::Registration> ann;
  ann = sessions_->Register(
      "Ann",
      sessions::AllowedOperations::View | sessions::AllowedOperations::Control |
          sessions::AllowedOperations::Clipboard,
      [&](sessions::SessionEndReason reason) {
        if (reason == sessions::SessionEndReason::LocalStop) ann.reset();
      },
      true, std::string("198.51.100.7"));
  ASSERT_TRUE(indicator.Await("^status sessions=Ann:2:c ")) << indicator.Seen();

  status_->Connected(kSession);
  status_->Health(
      {pb::HELPER_FAULT_SCREEN_RECORDING_DENIED, pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN});
  ASSERT_TRUE(indicator.Await(" grants=1/3$")) << indicator.Seen();
  available_ = pb::AGENT_AVAILABILITY_AVAILABLE;
  ASSERT_TRUE(indicator.Await(" availability=1 ")) << indicator.Seen();
  updates_->Enter(update::UpdateCheckPhase::Waiting);
  ASSERT_TRUE(indicator.Await(" update=1 ")) << indicator.Seen();
  indicator.Tell("update");
  ASSERT_TRUE(indicator.Await(" update=2 ")) << indicator.Seen();
  EXPECT_TRUE(loggers_.log->WaitFor(628));
  protected_ = true;
  key_.Notify();
  ASSERT_TRUE(indicator.Await(" key=1 ")) << indicator.Seen();

  indicator.Tell("stop");
  ASSERT_TRUE(indicator.Await("^status sessions= blocked=1 ")) << indicator.Seen();
  EXPECT_FALSE(ann.has_value());  // ended by the local Stop
  ASSERT_TRUE(loggers_.log->WaitFor(610));
  EXPECT_NE(Lines(610)[0].find(": 1 session(s) ended, new ones blocked for 5 minutes."),
            std::string::npos);
  EXPECT_TRUE(sessions_->StopBlockedUntil());

  indicator.Tell("close");
  ASSERT_TRUE(indicator.Await(" close=1 ")) << indicator.Seen();
  ASSERT_TRUE(loggers_.log->WaitFor(636));
  EXPECT_NE(Lines(636)[0].find(": Closed, 0 sessions ended."), std::string::npos) << Lines(636)[0];
  EXPECT_TRUE(sessions_->IsClosedFor(kSession, account_));
}

TEST_F(IndicatorSystemTest, TheMenusRequestsClipboardAndGrants) {
  Start();
  AwaitWaiting(1);
  DrivenIndicator indicator(user_, kSession);
  indicator.Attach();
  ASSERT_TRUE(indicator.Await("^status ")) << indicator.Seen();

  // A support file in parts, and none again within the minute.
  indicator.Tell("support");
  for (const char* part : {"^part 1048576$", "^part 1048576$", "^part 524288$"}) {
    ASSERT_TRUE(indicator.Await(part)) << indicator.Seen();
  }
  ASSERT_TRUE(indicator.Await("^support 1 Tovan_Remote_Desktop_macOS_Log_test.sf$"))
      << indicator.Seen();
  indicator.Tell("support");
  ASSERT_TRUE(indicator.Await("^support 2 $")) << indicator.Seen();

  // Uninstall: 32 bytes that are no authorization, an expired one, then an administrator's.
  indicator.Tell("uninstall " + std::string(64, '7'));
  ASSERT_TRUE(indicator.Await("^uninstall 2$")) << indicator.Seen();
  const std::string right = "com.qk.vrx.remote-desktop.uninstall";
  auto expired = RunWithInput(
      {g_authorize, "--right", right, "--user", std::getenv("TRD_TEST_ADMIN"), "--lifetime", "2"},
      std::string(std::getenv("TRD_TEST_ADMIN_PASSWORD")) + "\n");
  ASSERT_EQ(expired.first, 0);
  platform::authorization::AuthorizationStore store;
  std::vector<uint8_t> form;
  for (size_t i = 0; i + 1 < 64; i += 2)
    form.push_back(std::stoi(expired.second.substr(i, 2), nullptr, 16));
  // Once it expired, and the second of quiet after a refusal has passed on the daemon's clock.
  EXPECT_TRUE(WaitUntil([&] { return !store.Holds(form, right); }));
  clock_->Advance(1s);
  indicator.Tell("uninstall " + expired.second.substr(0, 64));
  ASSERT_TRUE(indicator.Await("^uninstall 2$")) << indicator.Seen();
  EXPECT_EQ(uninstall_->starts, 0);
  auto granted =
      RunWithInput({g_authorize, "--right", right, "--user", std::getenv("TRD_TEST_ADMIN")},
                   std::string(std::getenv("TRD_TEST_ADMIN_PASSWORD")) + "\n");
  ASSERT_EQ(granted.first, 0);
  clock_->Advance(1s);  // a refusal is answered unchecked for a second
  indicator.Tell("uninstall " + granted.second.substr(0, 64));
  ASSERT_TRUE(indicator.Await("^uninstall 1$")) << indicator.Seen();
  EXPECT_EQ(uninstall_->starts, 1);
  EXPECT_TRUE(loggers_.log->WaitFor(632));
  EXPECT_EQ(Lines(631).size(), 1u);  // the refusals, logged once
  uninstall_->End();
  EXPECT_TRUE(loggers_.log->WaitFor(634));  // nothing was removed; the menu may start it again

  // Clipboard text both ways.
  indicator.Tell("clipboard copied here");
  EXPECT_TRUE(WaitUntil([&] { return !viewer_->Sent().empty(); }));
  EXPECT_EQ(viewer_->Sent(), std::vector<std::string>{"copied here"});
  EXPECT_EQ(relay_->FromViewer("from the viewer"), sessions::ClipboardOutcome::Sent);
  ASSERT_TRUE(indicator.Await("^clipboard from the viewer$")) << indicator.Seen();

  // A grant asked for while no agent is connected waits for it.
  indicator.Tell("grant 2");
  ASSERT_TRUE(loggers_.log->WaitFor(627)) << All();
}

TEST_F(IndicatorSystemTest, AUserChangeLetsGoAndAnEndedCloseRestartsTheIndicatorJob) {
  Start();
  AwaitWaiting(1);
  {
    DrivenIndicator indicator(user_, kSession);
    indicator.Attach();
    ASSERT_TRUE(indicator.Await("^status ")) << indicator.Seen();
    SignInAtConsole(admin_, kSession + 2);  // another account takes the console
    ASSERT_TRUE(indicator.Await("^closed [0-9]+$")) << indicator.Seen();
    ASSERT_TRUE(loggers_.log->WaitFor(611)) << All();
    AwaitWaiting(2);  // at once, for the new account's indicator
    EXPECT_NE(Lines(615).back().find("in audit session " + std::to_string(kSession + 2)),
              std::string::npos)
        << All();
    EXPECT_TRUE(Lines(614).empty());
  }
  SignInAtConsole(user_, kSession);
  AwaitWaiting(3);

  // The service manager's stand-in runs the indicator as the signed-in user's job.
  const std::string job_log = "/var/db/trd-launchd.log";
  pid_t launchd = ::fork();
  if (launchd == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    int log = ::open(job_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(log, 2);
    ::execl(g_launchd, g_launchd, "--indicator", g_indicator, "--throttle", "1", nullptr);
    _exit(127);
  }
  auto cleanup = std::shared_ptr<void>(nullptr, [launchd](void*) {
    ::kill(launchd, SIGTERM);
    ::waitpid(launchd, nullptr, 0);
  });
  ASSERT_TRUE(loggers_.log->WaitFor(607, 2)) << All();
  const std::string first = Lines(607).back();

  // The indicator exits when its own sign-in closes remote access; no back-off follows.
  LocalStopAndClose local(sessions_, audit_, nullptr, nullptr);
  local.Close(kSession, account_);
  ASSERT_TRUE(loggers_.log->WaitFor(608)) << All();
  AwaitWaiting(4);
  EXPECT_TRUE(Lines(614).empty()) << All();

  // Lifting the close restarts the job through the service manager.
  auto closed =
      std::make_shared<ClosedIndicators>(std::make_shared<update::InstalledJobs>(), sign_ins_);
  std::promise<std::pair<int32_t, int32_t>> told;
  LocalStopAndClose reopening(
      sessions_, audit_, nullptr, nullptr,
      [&](ReopenOutcome outcome, const std::optional<remote::CloseBlock>& b) {
        ASSERT_EQ(outcome, ReopenOutcome::Reopened);
        closed->Restart(*b, [&](int32_t started, int32_t not_started) {
          told.set_value({started, not_started});
        });
      });
  reopening.Reopen(kSession, account_);
  auto counts = told.get_future();
  ASSERT_EQ(counts.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_EQ(counts.get(), std::make_pair(1, 0));
  ASSERT_TRUE(loggers_.log->WaitFor(607, 3)) << All();
  EXPECT_NE(Lines(607).back(), first) << "a new process of the job connected";
}

}  // namespace
}  // namespace trd::daemon::supervision

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 3) {
    trd::daemon::supervision::g_indicator = argv[1];
    trd::daemon::supervision::g_launchd = argv[2];
    trd::daemon::supervision::g_authorize = argv[3];
  }
  return RUN_ALL_TESTS();
}
