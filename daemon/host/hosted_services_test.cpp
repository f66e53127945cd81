// The daemon's own long-running parts and its status snapshot, over real files and sockets.
#include "daemon/host/hosted_services.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>

#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/agent_status.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/testing/recording_audit_trail.h"
#include "daemon/update/testing/applications_folder.h"

namespace trd::daemon::host {
namespace {

using namespace std::chrono_literals;

::testing::Environment* const kMounts =
    ::testing::AddGlobalTestEnvironment(new update::testing::PrivateMounts);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(AuditServiceTest, RecordsTheStartBeforeTheWriterRunsAndKeepsItAtTheStop) {
  testing::TempDir dir;
  auto directory = SocketDirectory::Open(dir / "db", ::getuid());
  testing::MemoryLoggers loggers;
  auto folder = std::make_shared<support::AuditFolder>(directory);
  auto trail = std::make_shared<support::AuditTrail>(
      folder, std::make_shared<support::AuditTrailLog>(loggers.factory),
      std::make_shared<support::SystemAuditClock>());
  struct Hook final : IAuditStartHook {
    std::vector<size_t> seen;
    void OnAuditStarted(support::IAuditTrail& trail) override {
      seen.push_back(trail.Status().Pending);
    }
  };
  auto hook = std::make_shared<Hook>();
  base::testing::IoThreads io(2);
  auto service =
      std::make_shared<AuditService>(io.executor(), trail, AgentVersion(1, 2, 3, 4),
                                     std::vector<std::shared_ptr<IAuditStartHook>>{hook});
  io.Run([&]() { return service->StartAsync({}); });
  EXPECT_EQ(hook->seen, std::vector<size_t>{0});
  io.Run([&]() { return service->StopAsync({}); });
  EXPECT_FALSE(service->Failed());
  const std::string record = ReadFile(folder->Path() + "/00000000000000000001.json");
  EXPECT_NE(record.find(R"("type":"agentStarted","version":"1.2.3.4"})"), std::string::npos)
      << record;
}

TEST(StopBlockReleaseTest, TheHostsStopDeletesAStopNoLongerInForce) {
  testing::TempDir dir;
  auto directory = SocketDirectory::Open(dir / "db", ::getuid());
  auto clock = std::make_shared<ManualClock>();
  testing::MemoryLoggers loggers;
  auto sessions = std::make_shared<remote::ActiveSessions>(
      clock, std::make_shared<remote::StopBlockFile>(directory),
      std::make_shared<remote::StopBlockLog>(loggers.Logger("x")));
  sessions->Stop(nullptr);
  base::testing::IoThreads io(1);
  StopBlockRelease release(sessions);
  io.Run([&]() { return release.StopAsync({}); });
  EXPECT_TRUE(std::filesystem::exists(directory->PathOf("local-stop")));
  clock->Advance(5min);
  io.Run([&]() { return release.StopAsync({}); });
  EXPECT_FALSE(std::filesystem::exists(directory->PathOf("local-stop")));
}

TEST(SystemPowerServiceTest, AWakeIsLoggedAndStartsTheRelaysWaitsOver) {
  testing::TempDir dir;
  testing::MemoryLoggers loggers;
  auto resume = std::make_shared<remote::SystemResume>();
  const base::CancellationToken next = resume->Next();
  std::promise<void> woken;
  auto registration = next.Register([&] { woken.set_value(); });
  base::testing::IoThreads io(2);
  auto service = std::make_shared<SystemPowerService>(io.executor(), resume, loggers.factory,
                                                      dir / "power.sock");
  io.Run([&]() { return service->StartAsync({}); });
  EXPECT_EQ(platform::power::SendPowerNotice(dir / "power.sock", "will-sleep", 20s), "allowed 1");
  ASSERT_TRUE(loggers.log->WaitFor(2201));
  EXPECT_EQ(platform::power::SendPowerNotice(dir / "power.sock", "powered-on", 20s), "");
  ASSERT_EQ(woken.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_EQ(
      loggers.log->Lines(),
      (std::vector<std::string>{
          "info: TovanRemoteDesktop.Daemon.SystemPowerService[2201] The Mac is going to sleep.",
          "info: TovanRemoteDesktop.Daemon.SystemPowerService[2202] The Mac woke from sleep."}));
  io.Run([&]() { return service->StopAsync({}); });
  EXPECT_FALSE(service->Failed());
  EXPECT_FALSE(std::filesystem::exists(dir / "power.sock"));
}

TEST(SystemPowerServiceTest, NoNoticesIsOneWarningAndTheDaemonGoesOn) {
  testing::MemoryLoggers loggers;
  base::testing::IoThreads io(1);
  auto service =
      std::make_shared<SystemPowerService>(io.executor(), std::make_shared<remote::SystemResume>(),
                                           loggers.factory, "/nonexistent-folder/x/power.sock");
  io.Run([&]() { return service->StartAsync({}); });
  ASSERT_TRUE(loggers.log->WaitFor(2203));
  io.Run([&]() { return service->StopAsync({}); });
  EXPECT_FALSE(service->Failed());
  EXPECT_EQ(loggers.log->Lines().at(0),
            "warn: TovanRemoteDesktop.Daemon.SystemPowerService[2203] The Mac's sleep and wake "
            "aren't watched: The system's power notifications can't be registered for. After a "
            "wake the relay connection comes back only once the relay's silence shows it gone.");
}

// The first count is made inside the start; a failed count keeps the last good one; the
// status shows the fields only once a count succeeded.
TEST(CrashReportCountTest, PublishesEachGoodCountAndKeepsItWhenACountFails) {
  testing::MemoryLoggers loggers;
  base::testing::IoThreads io(1);
  const support::UtcTime now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  std::mutex mutex;
  std::optional<support::CrashReportListing> listing;  // none: the count fails
  auto count = std::make_shared<CrashReportCount>(
      io.executor(), loggers.factory,
      [&] {
        std::lock_guard lock(mutex);
        if (!listing) throw interop::IoException("The reports folder can't be read.");
        return *listing;
      },
      [&] { return now; }, 20ms);
  auto clock = std::make_shared<ManualClock>();
  AgentStatus status(AgentVersion(1, 0, 0, 7),
                     {.sessions = std::make_shared<remote::ActiveSessions>(clock),
                      .helper = std::make_shared<supervision::HelperStatus>(),
                      .audit = std::make_shared<support::testing::RecordingAuditTrail>(),
                      .console = std::make_shared<platform::console::FakeConsoleStore>(),
                      .crash_reports = count});

  io.Run([&]() { return count->StartAsync({}); });
  EXPECT_EQ(count->Latest(), std::nullopt);
  ASSERT_TRUE(loggers.log->WaitFor(1901));
  pb::StatusResponse r = status.Current();
  EXPECT_FALSE(r.crash_reports_counted());
  EXPECT_EQ(r.latest_crash_process(), "");

  {
    std::lock_guard lock(mutex);
    listing = support::CrashReportListing{
        {{"/Library/Logs/DiagnosticReports/TovanRemoteDesktopHelper-2026-02-28.ips", now - 1h, 0},
         {"/Users/a/Library/Logs/DiagnosticReports/TovanRemoteDesktop-2026-02-01.crash",
          now - std::chrono::hours(24 * 28), 501}},
        true};
  }
  ASSERT_TRUE(base::testing::WaitUntil([&] { return count->Latest().has_value(); }));
  r = status.Current();
  EXPECT_TRUE(r.crash_reports_counted());
  EXPECT_TRUE(r.crash_reports_incomplete());
  EXPECT_EQ(r.crash_reports(), 1u);  // the older one is outside the window
  EXPECT_EQ(r.latest_crash_process(), "TovanRemoteDesktopHelper");
  EXPECT_EQ(
      r.latest_crash_unix_seconds(),
      std::chrono::duration_cast<std::chrono::seconds>((now - 1h).time_since_epoch()).count());

  {
    std::lock_guard lock(mutex);
    listing.reset();
  }
  const size_t failures = loggers.log->Lines().size();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return loggers.log->Lines().size() > failures; }));
  EXPECT_EQ(status.Current().crash_reports(), 1u);
  io.Run([&]() { return count->StopAsync({}); });
  EXPECT_FALSE(count->Failed());
}

TEST(AgentStatusTest, BuildsTheSnapshotFromItsSources) {
  auto clock = std::make_shared<ManualClock>();
  auto sessions = std::make_shared<remote::ActiveSessions>(clock);
  auto helper = std::make_shared<supervision::HelperStatus>();
  auto trail = std::make_shared<support::testing::RecordingAuditTrail>();
  auto console = std::make_shared<platform::console::FakeConsoleStore>();
  AgentStatus status(AgentVersion(1, 0, 0, 7),
                     {.sessions = sessions, .helper = helper, .audit = trail, .console = console});

  console->SetSignedIn("alice", 1000, 7);
  helper->Connected(7);
  helper->Health({pb::HELPER_FAULT_ACCESSIBILITY_DENIED});
  trail->SetStatus({support::AuditTrailState::Full, 99999, 3});
  auto registration = sessions->Register(
      "viewer", remote::AllowedOperations::View, [](remote::SessionEndReason) {}, false,
      std::nullopt);
  pb::StatusResponse r = status.Current();
  EXPECT_EQ(r.agent_version(), "1.0.0.7");
  EXPECT_EQ(r.active_session_count(), 1u);
  EXPECT_TRUE(r.helper_connected());
  ASSERT_EQ(r.faults_size(), 1);
  EXPECT_EQ(r.faults(0), pb::HELPER_FAULT_ACCESSIBILITY_DENIED);
  EXPECT_EQ(r.console(), pb::CONSOLE_STATE_SIGNED_IN);
  EXPECT_TRUE(r.console_helper_connected());
  EXPECT_EQ(r.audit(), pb::AUDIT_STATE_FULL);
  EXPECT_EQ(r.audit_pending(), 99999u);
  EXPECT_EQ(r.audit_dropped(), 3u);

  // An agent of another session, the login window, an unreadable record.
  helper->Connected(8);
  EXPECT_FALSE(status.Current().console_helper_connected());
  console->SetLoginWindow();
  helper->Connected(0);
  r = status.Current();
  EXPECT_EQ(r.console(), pb::CONSOLE_STATE_LOGIN_WINDOW);
  EXPECT_TRUE(r.console_helper_connected());
  console->SetFailing("unreadable");
  r = status.Current();
  EXPECT_EQ(r.console(), pb::CONSOLE_STATE_UNKNOWN);
  EXPECT_FALSE(r.console_helper_connected());
  helper->Set(supervision::HelperStatusSnapshot::Disconnected());
  EXPECT_FALSE(status.Current().helper_connected());
}

// The update fields: none without a record or before a check; the record read again at each
// call, so an updater's new record shows at once and a spoiled one is left out.
TEST(AgentStatusTest, FillsTheUpdateFieldsFromTheRecordFileAndTheCheckState) {
  testing::TempDir dir;
  auto folder = std::make_shared<update::UpdateFolder>(
      SocketDirectory::Open(dir / "db", ::getuid()), update::UpdateFolder::kMaxPackageBytes);
  folder->EnsureFolder();
  auto records = std::make_shared<update::UpdateRecordFile>(folder);
  auto check = std::make_shared<update::UpdateCheckState>();
  auto clock = std::make_shared<ManualClock>();
  AgentStatus status(AgentVersion(1, 0, 0, 7),
                     {std::make_shared<remote::ActiveSessions>(clock),
                      std::make_shared<supervision::HelperStatus>(),
                      std::make_shared<support::testing::RecordingAuditTrail>(),
                      std::make_shared<platform::console::FakeConsoleStore>(), nullptr, nullptr,
                      nullptr, records, check});

  pb::StatusResponse r = status.Current();
  EXPECT_EQ(r.last_update(), pb::UPDATE_OUTCOME_UNSPECIFIED);
  EXPECT_EQ(r.last_update_version(), "");
  EXPECT_EQ(r.update_check(), pb::UPDATE_CHECK_RESULT_UNSPECIFIED);
  EXPECT_EQ(r.update_check_version(), "");

  records->Write({pb::UPDATE_OUTCOME_ROLLED_BACK, AgentVersion(2, 0, 0, 1),
                  *update::FinishedTime::TryParse("2026-03-01T10:00:00.0000000+01:00")});
  check->Set(pb::UPDATE_CHECK_RESULT_NOT_INSTALLED, AgentVersion(2, 0, 0, 1));
  r = status.Current();
  EXPECT_EQ(r.last_update(), pb::UPDATE_OUTCOME_ROLLED_BACK);
  EXPECT_EQ(r.last_update_version(), "2.0.0.1");
  EXPECT_EQ(r.update_check(), pb::UPDATE_CHECK_RESULT_NOT_INSTALLED);
  EXPECT_EQ(r.update_check_version(), "2.0.0.1");

  // A result that names no version; a record that no longer parses.
  check->Set(pb::UPDATE_CHECK_RESULT_UP_TO_DATE, std::nullopt);
  std::ofstream(folder->PathOf(update::UpdateFolder::kLastUpdate), std::ios::trunc)
      << "Installed\n2.0.0.1\n";
  r = status.Current();
  EXPECT_EQ(r.last_update(), pb::UPDATE_OUTCOME_UNSPECIFIED);
  EXPECT_EQ(r.last_update_version(), "");
  EXPECT_EQ(r.update_check(), pb::UPDATE_CHECK_RESULT_UP_TO_DATE);
  EXPECT_EQ(r.update_check_version(), "");
}

// The console input service over a gate whose reading the test controls, and a real watched
// record file.
struct ConsoleInputFixture : ::testing::Test {
  testing::TempDir dir;
  std::string record = dir / "console-user";
  std::atomic<int> reads{0};
  std::atomic<bool> failing{false};
  std::shared_ptr<sessions::ConsoleInputGate> gate =
      std::make_shared<sessions::ConsoleInputGate>([this] {
        ++reads;
        if (failing) throw interop::InvalidOperationException("The console user couldn't be read.");
        return remote::ConsoleUser::SignedIn(501, 7);
      });
  testing::MemoryLoggers loggers;
  base::testing::IoThreads io{2};

  ConsoleInputFixture() { gate->ViewChanged(sessions::InputView::UserDesktop); }
  bool Open() {
    pb::ServiceToHelper press;
    press.mutable_key_input()->set_scan_code(30);
    press.mutable_key_input()->set_pressed(true);
    return gate->Allows(press);
  }
  void Touch() { std::ofstream(record) << "Name=someone\n"; }
  std::shared_ptr<ConsoleInputService> Start(std::chrono::steady_clock::duration period) {
    auto service =
        std::make_shared<ConsoleInputService>(io.executor(), gate, loggers.factory, record, period);
    io.Run([&]() { return service->StartAsync({}); });
    return service;
  }
};

TEST_F(ConsoleInputFixture, ReadsAtStartAndAtEveryChangeAndAFailureClosesTheGate) {
  auto service = Start(std::chrono::hours(1));
  EXPECT_EQ(reads.load(), 1) << "a reading before the first notice";
  EXPECT_TRUE(Open());

  failing = true;
  Touch();
  ASSERT_TRUE(loggers.log->WaitFor(1303));
  EXPECT_FALSE(Open());
  EXPECT_EQ(loggers.log->Lines().back(),
            "fail: TovanRemoteDesktop.Daemon.ConsoleInputService[1303] Reading the console user "
            "for the viewer's input failed; no input goes anywhere until a reading succeeds. "
            "InvalidOperationException: The console user couldn't be read.");
  failing = false;
  const int before = reads.load();
  Touch();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return reads.load() > before && Open(); }));
  io.Run([&]() { return service->StopAsync({}); });
  EXPECT_FALSE(service->Failed());
}

TEST_F(ConsoleInputFixture, ReadsAgainEveryPeriodWithoutANotice) {
  failing = true;
  auto service = Start(std::chrono::milliseconds(20));
  EXPECT_FALSE(Open());
  failing = false;
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Open(); }));
  EXPECT_GE(reads.load(), 2);
  io.Run([&]() { return service->StopAsync({}); });
  EXPECT_FALSE(service->Failed());
}

// The agent's removal as a recording stand-in: each start is counted, and the run ends when
// the test says so (or can't start, when told).
class RecordingUninstall final : public ISelfUninstall {
 public:
  static constexpr std::string_view kOutput = "/var/db/com.qk.vrx.remote-desktop/uninstall.log";
  asio::awaitable<Running> StartAsync() override {
    ++starts;
    if (refuse) throw interop::IoException("posix_spawn failed: errno 2.");
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Running running{std::string(kOutput), base::StartTask(executor, Until(ended))};
    co_return running;
  }
  static asio::awaitable<void> Until(base::OneShot ended) { co_await ended.WaitAsync(); }

  std::atomic<int> starts = 0;
  std::atomic<bool> refuse = false;
  base::OneShot ended;
};

// The watch over a real folder standing for "/Applications" (a tmpfs of the test's own mount
// namespace), the property-list tool's stand-in, the real "endpoint-seen" file and the real
// registry of sessions, on a manual clock.
class EndpointWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: the folder must be root's";
    ASSERT_TRUE(applications_.Private());
  }
  void TearDown() override {
    if (service_) io_.Run([&]() { return service_->StopAsync({}); });
    // A run the case left going ends, so that its wait doesn't outlive the case.
    uninstall_->ended.Fire();
  }
  void Start(std::shared_ptr<update::IEndpointSeenStore> seen = nullptr) {
    update::EndpointInstall::Where where;
    where.folder = applications_.Path();
    where.plutil = TRD_PLUTIL_PATH;
    where.run = [](const std::string& path, const std::vector<std::string>& arguments) {
      return update::SystemTool::Run(path, arguments);
    };
    service_ =
        std::make_shared<EndpointWatchService>(io_.executor(), sessions_, seen ? seen : seen_,
                                               where, uninstall_, clock_, loggers_.factory);
    io_.Run([&]() { return service_->StartAsync({}); });
  }
  // Waits for the look that follows the `n`th wait of the watch (0: the first look).
  void AwaitLooks(size_t n) { ASSERT_TRUE(clock_->AwaitDelaysAsked(n + 1)) << "look " << n; }
  void Tick(size_t looks_done) {
    AwaitLooks(looks_done - 1);
    EXPECT_EQ(clock_->DelaysAsked().back(), 10min);
    clock_->Advance(10min);
  }
  std::vector<int> Ids() const { return loggers_.log->Ids(); }

  update::testing::ApplicationsFolder applications_;
  testing::TempDir dir_;
  std::shared_ptr<SocketDirectory> directory_ = SocketDirectory::Open(dir_ / "db", ::getuid());
  std::shared_ptr<EndpointSeenStore> seen_ = std::make_shared<EndpointSeenStore>(directory_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::shared_ptr<remote::ActiveSessions> sessions_ =
      std::make_shared<remote::ActiveSessions>(clock_);
  std::shared_ptr<RecordingUninstall> uninstall_ = std::make_shared<RecordingUninstall>();
  testing::MemoryLoggers loggers_;
  base::testing::IoThreads io_{2};
  std::shared_ptr<EndpointWatchService> service_;
};

constexpr char kCompanion[] = "Tovan Endpoint.app";
constexpr char kIdentifier[] = "com.qk.vrx.standard-desktop";

TEST_F(EndpointWatchTest, AnAppSeenThenMissingSevenLooksInARowRemovesTheAgent) {
  applications_.MakeApp(kCompanion, kIdentifier);
  Start();
  AwaitLooks(0);
  EXPECT_EQ(Ids(), std::vector<int>{2401});
  EXPECT_TRUE(seen_->Read());

  applications_.Remove(kCompanion);
  for (size_t look = 1; look <= 6; ++look) Tick(look);
  AwaitLooks(6);
  EXPECT_EQ(uninstall_->starts, 0);
  EXPECT_FALSE(sessions_->UpdateHeld());

  Tick(7);  // the seventh missing look
  ASSERT_TRUE(base::testing::WaitUntil([&] { return uninstall_->starts == 1; }));
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Ids().size() == 2; }));
  EXPECT_EQ(loggers_.log->Lines().back(),
            "warn: TovanRemoteDesktop.Daemon.EndpointWatchService[2404] Tovan Endpoint was "
            "removed: the agent's uninstall is started, its output to "
            "/var/db/com.qk.vrx.remote-desktop/uninstall.log.");
  EXPECT_TRUE(sessions_->UpdateHeld());  // no new session while it runs

  // The uninstall ended with the daemon still running: sessions come back, and the count of
  // missing looks starts again.
  uninstall_->ended.Fire();
  ASSERT_TRUE(base::testing::WaitUntil([&] { return Ids().size() == 3; }));
  EXPECT_EQ(Ids().back(), 2406);
  EXPECT_FALSE(sessions_->UpdateHeld());
  for (size_t look = 8; look <= 13; ++look) Tick(look);
  AwaitLooks(13);
  EXPECT_EQ(uninstall_->starts, 1);
  Tick(14);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return uninstall_->starts == 2; }));
}

TEST_F(EndpointWatchTest, ARemovalWaitsForTheViewersAndALookItCantTrustStartsTheCountAgain) {
  seen_->Write(clock_->UtcNow());  // seen by an earlier run of the daemon
  Start();
  for (size_t look = 1; look <= 3; ++look) Tick(look);
  AwaitLooks(3);
  // An impostor under the app's name: neither present nor missing.
  applications_.MakeApp(kCompanion, "com.example.other");
  Tick(4);
  AwaitLooks(4);
  applications_.Remove(kCompanion);
  for (size_t look = 5; look <= 10; ++look) Tick(look);
  AwaitLooks(10);
  EXPECT_EQ(uninstall_->starts, 0);

  remote::ActiveSessions::Registration viewer = sessions_->Register(
      "Ada", sessions::AllowedOperations::View, [](sessions::SessionEndReason) {}, false,
      std::nullopt);
  Tick(11);  // the seventh missing look, but a viewer is connected
  Tick(12);
  AwaitLooks(12);
  EXPECT_EQ(uninstall_->starts, 0);
  viewer.Dispose();
  Tick(13);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return uninstall_->starts == 1; }));
  EXPECT_TRUE(Ids().empty() || Ids().back() == 2404);
}

TEST_F(EndpointWatchTest, AnUninstallThatCantStartLetsSessionsInAndEndsTheWatch) {
  seen_->Write(clock_->UtcNow());
  uninstall_->refuse = true;
  Start();  // the first look is the first missing one
  for (size_t look = 1; look <= 6; ++look) Tick(look);
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !Ids().empty(); }));
  EXPECT_EQ(Ids(), std::vector<int>{2405});
  EXPECT_FALSE(sessions_->UpdateHeld());
  ASSERT_TRUE(base::testing::WaitUntil([&] { return service_->ExecuteTask().IsDone(); }));
  EXPECT_FALSE(service_->Failed());
  EXPECT_EQ(clock_->DelaysAsked().size(), 6u);
}

TEST_F(EndpointWatchTest, ASeenRecordThatCantBeReadCountsAsNeverSeen) {
  struct Unreadable final : update::IEndpointSeenStore {
    bool Read() override { throw interop::IoException("read failed: errno 5."); }
    void Write(std::chrono::system_clock::time_point) override {}
  };
  Start(std::make_shared<Unreadable>());
  for (size_t look = 1; look <= 8; ++look) Tick(look);
  AwaitLooks(8);
  EXPECT_EQ(Ids(), std::vector<int>{2403});
  EXPECT_EQ(uninstall_->starts, 0);
}

}  // namespace
}  // namespace trd::daemon::host
