// The supervision's parts on their own: timings and back-off, status, link, frame watch,
// Screen Recording recheck, console users and views, launchctl's text, the agent's paths and
// exit codes.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/host/interop/failure.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/grants_watch.h"
#include "daemon/supervision/helper_connections.h"
#include "daemon/supervision/helper_launch.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_log.h"
#include "daemon/supervision/helper_supervisor_timings.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::supervision {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using host::interop::ArgumentException;

TEST(BackoffTest, DoublesFromFirstUpToMax) {
  struct Case {
    int32_t failures;
    std::chrono::nanoseconds first, max, expected;
  } cases[] = {
      {1, 1s, 60s, 1s},    {2, 1s, 60s, 2s},          {3, 1s, 60s, 4s},   {6, 1s, 60s, 32s},
      {7, 1s, 60s, 60s},   {1'000'000, 1s, 60s, 60s}, {1, 90s, 60s, 60s}, {1, 5s, 300s, 5s},
      {6, 5s, 300s, 160s}, {7, 5s, 300s, 300s},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Backoff(c.failures, c.first, c.max), c.expected) << c.failures;
  EXPECT_THROW(Backoff(0, 1s, 60s), ArgumentException);
  EXPECT_THROW(Backoff(-1, 1s, 60s), ArgumentException);
}

TEST(TimingsTest, ValueEqualityAndText) {
  HelperSupervisorTimings a, b;
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, HelperSupervisorTimings::Default());
  b.FramesPoll = 2s;
  EXPECT_NE(a, b);
  std::string text = LogText(a);
  EXPECT_EQ(
      text.rfind("HelperSupervisorTimings { StartTimeout = 00:00:30, HandshakeTimeout = 00:00:05, ",
                 0),
      0u)
      << text;
  EXPECT_NE(text.find("OwnerRecheck = 00:00:00.2500000, "), std::string::npos) << text;
  EXPECT_NE(text.find("FramesPoll = 00:00:01 }"), std::string::npos) << text;
}

TEST(HelperStatusTest, SnapshotsNumbersAndNotices) {
  HelperStatus status;
  EXPECT_EQ(status.Current(), HelperStatusSnapshot::Disconnected());
  EXPECT_TRUE(status.Current().CaptureWorks());
  EXPECT_TRUE(status.Current().InputWorks());
  auto sub = status.Subscribe();
  status.Connected(257);
  status.Health({pb::HELPER_FAULT_ACCESSIBILITY_DENIED, pb::HELPER_FAULT_GRANTS_NEED_RESTART});
  status.Set(HelperStatusSnapshot::Disconnected());
  EXPECT_TRUE(sub.TryTake()) << "three updates leave one notice";
  EXPECT_FALSE(sub.TryTake());
  status.Connected(300);
  HelperStatusSnapshot now = status.Current();
  EXPECT_EQ(now.Connection, 2);
  EXPECT_EQ(now.AuditSessionId, 300);
  EXPECT_FALSE(now.HealthReported);
  status.Health({pb::HELPER_FAULT_ACCESSIBILITY_DENIED, pb::HELPER_FAULT_GRANTS_NEED_RESTART});
  EXPECT_TRUE(status.Current().CaptureWorks());
  EXPECT_FALSE(status.Current().InputWorks());
  EXPECT_EQ(status.Current().Connection, 2);
  status.Health({pb::HELPER_FAULT_SCREEN_RECORDING_DENIED});
  EXPECT_FALSE(status.Current().CaptureWorks());
  status.Health({pb::HELPER_FAULT_CAPTURE_UNAVAILABLE});
  EXPECT_FALSE(status.Current().CaptureWorks());
  sub.TryTake();
  sub.Dispose();
  sub.Dispose();
  status.Connected(1);
  EXPECT_FALSE(sub.TryTake());
}

class HelperLinkTest : public ::testing::Test {
 protected:
  pb::ServiceToHelper Keyframe() {
    pb::ServiceToHelper m;
    m.mutable_keyframe_request();
    return m;
  }
  std::optional<pb::ServiceToHelper> Take(const HelperQueueReader& reader) {
    return asio::co_spawn(pool_, reader->ReadAsync({}), asio::use_future).get();
  }
  asio::thread_pool pool_{2};
  std::atomic<int64_t> now_{1'000'000};
  std::shared_ptr<HelperLink> link_ =
      std::make_shared<HelperLink>(pool_.get_executor(), [this] { return now_.load(); });
};

TEST_F(HelperLinkTest, AFullQueueRefusesWithoutLosingAnything) {
  EXPECT_FALSE(link_->TrySend(Keyframe()));
  EXPECT_FALSE(link_->IsAttached());
  auto reader = link_->Attach(257);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(link_->TrySend(Keyframe())) << i;
  EXPECT_FALSE(link_->TrySend(Keyframe()));
  EXPECT_EQ(reader->Count(), 512u);
  link_->Detach(reader);
  int taken = 0;
  while (Take(reader)) ++taken;
  EXPECT_EQ(taken, 512) << "a detached queue still yields what it held";
}

TEST_F(HelperLinkTest, VideoOnSinceFollowsStartAndStopForTheAttachedReaderOnly) {
  auto old = link_->Attach(257);
  auto reader = link_->Attach(257);
  pb::ServiceToHelper start, stop;
  start.mutable_start_video();
  stop.mutable_stop_video();
  ASSERT_TRUE(link_->TrySend(start));
  EXPECT_EQ(link_->VideoOnSince(reader), std::make_pair(true, int64_t{1'000'000}));
  EXPECT_EQ(link_->VideoOnSince(old), std::make_pair(false, int64_t{0}));
  link_->Detach(old);
  EXPECT_TRUE(link_->IsAttached()) << "an older reader detaches nothing";
  ASSERT_TRUE(link_->TrySend(stop));
  EXPECT_EQ(link_->VideoOnSince(reader), std::make_pair(false, int64_t{0}));
  EXPECT_THROW(link_->VideoOnSince(nullptr), ArgumentException);
  ASSERT_TRUE(link_->TrySend(start));
  auto next = link_->Attach(300);
  EXPECT_EQ(link_->VideoOnSince(next), std::make_pair(false, int64_t{0}));
}

TEST_F(HelperLinkTest, GrantRequestsAreSentHeldOrIgnored) {
  EXPECT_THROW(link_->RequestGrants(257, pb::HELPER_GRANT_UNSPECIFIED), ArgumentException);
  auto reader = link_->Attach(257);
  EXPECT_EQ(link_->RequestGrants(257, pb::HELPER_GRANT_ACCESSIBILITY), GrantsRequestOutcome::Sent);
  EXPECT_EQ(link_->RequestGrants(257, pb::HELPER_GRANT_ACCESSIBILITY),
            GrantsRequestOutcome::Ignored);
  EXPECT_EQ(link_->Grants().Requested, 1u);
  EXPECT_EQ(link_->Grants().Asked, 1u);
  EXPECT_EQ(link_->Grants().LastAsked, pb::HELPER_GRANT_ACCESSIBILITY);

  // For another session: held, and sent first thing when that session's agent attaches.
  EXPECT_EQ(link_->RequestGrants(300, pb::HELPER_GRANT_SCREEN_RECORDING),
            GrantsRequestOutcome::Held);
  EXPECT_EQ(link_->RequestGrants(300, pb::HELPER_GRANT_SCREEN_RECORDING),
            GrantsRequestOutcome::Ignored);
  auto other = link_->Attach(300);
  ASSERT_TRUE(link_->TrySend(Keyframe()));
  auto first = Take(other);
  ASSERT_TRUE(first && first->has_request_grants());
  EXPECT_EQ(first->request_grants().grant(), pb::HELPER_GRANT_SCREEN_RECORDING);
  EXPECT_TRUE(Take(other)->has_keyframe_request());

  // A hold older than 30 s is dropped by the next request and not sent at attach.
  EXPECT_EQ(link_->RequestGrants(400, pb::HELPER_GRANT_ACCESSIBILITY), GrantsRequestOutcome::Held);
  now_ += 30'000;
  EXPECT_EQ(link_->RequestGrants(400, pb::HELPER_GRANT_REMOTE_DESKTOP), GrantsRequestOutcome::Held);
  auto late = link_->Attach(400);
  auto sent = Take(late);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->request_grants().grant(), pb::HELPER_GRANT_REMOTE_DESKTOP);
  EXPECT_EQ(late->Count(), 0u);

  // An attach for another session drops what is held; dropping a session holding nothing is fine.
  EXPECT_EQ(link_->RequestGrants(500, pb::HELPER_GRANT_ACCESSIBILITY), GrantsRequestOutcome::Held);
  link_->DropHeldGrantsRequest(999);
  auto unrelated = link_->Attach(600);
  EXPECT_EQ(unrelated->Count(), 0u);
  auto back = link_->Attach(500);
  EXPECT_EQ(back->Count(), 0u);
}

TEST_F(HelperLinkTest, ARequestMeetingAFullQueueGoesOutOnceThereIsRoom) {
  auto reader = link_->Attach(257);
  for (int i = 0; i < 512; ++i) ASSERT_TRUE(link_->TrySend(Keyframe()));
  EXPECT_EQ(link_->RequestGrants(257, pb::HELPER_GRANT_SCREEN_RECORDING),
            GrantsRequestOutcome::Held);
  EXPECT_EQ(link_->Grants().Asked, 0u);
  ASSERT_TRUE(Take(reader));
  WaitUntil([&] { return link_->Grants().Asked != 0; });
  EXPECT_EQ(link_->Grants().Asked, 1u);
  int keyframes = 0;
  std::optional<pb::ServiceToHelper> m;
  while (reader->Count() > 0 && (m = Take(reader)) && m->has_keyframe_request()) ++keyframes;
  EXPECT_EQ(keyframes, 511);
  ASSERT_TRUE(m && m->has_request_grants());
}

TEST(FrameWatchTest, MeasuresFromTheLatestOfVideoOnFrameAndCaptureBack) {
  FrameWatch watch;
  EXPECT_FALSE(watch.Check(false, 0, 1'000'000, 10'000));
  EXPECT_FALSE(watch.Check(true, 1'000, 10'999, 10'000));
  watch.Frame(5'000);
  EXPECT_FALSE(watch.Check(true, 1'000, 14'999, 10'000));
  watch.Health({pb::HELPER_FAULT_CAPTURE_UNAVAILABLE}, 6'000);
  EXPECT_FALSE(watch.Check(true, 1'000, 100'000, 10'000)) << "capture broken";
  watch.Health({pb::HELPER_FAULT_ACCESSIBILITY_DENIED}, 20'000);
  EXPECT_FALSE(watch.Check(true, 1'000, 29'999, 10'000));
  EXPECT_FALSE(watch.Stopped());
  EXPECT_TRUE(watch.Check(true, 1'000, 30'000, 10'000));
  EXPECT_TRUE(watch.Stopped());
  FrameWatch fresh;
  EXPECT_TRUE(fresh.Check(true, 1'000, 11'000, 10'000));
}

TEST(ScreenRecordingRecheckTest, GrowingScheduleAndPromptFloor) {
  HelperSupervisorTimings timings;
  ScreenRecordingRecheck recheck(timings);
  // Each new agent reports Screen Recording missing from the start: 5 s, 10 s, 20 s ... 300 s.
  const int64_t expected[] = {5, 10, 20, 40, 80, 160, 300, 300};
  int64_t t = 0;
  for (int64_t seconds : expected) {
    recheck.StartWatch();
    EXPECT_FALSE(recheck.Poll(t, GrantState::Missing, 0, 0, false).first);
    EXPECT_FALSE(recheck.Poll(t + seconds * 1000 - 1, GrantState::Missing, 0, 0, false).first);
    auto [replace, after] = recheck.Poll(t + seconds * 1000, GrantState::Missing, 0, 0, false);
    EXPECT_TRUE(replace) << seconds;
    EXPECT_EQ(after, seconds * 1000);
    t += seconds * 1000 + 1;
  }
  // Present resets; a new request restarts the schedule.
  recheck.StartWatch();
  recheck.Poll(t, GrantState::Present, 0, 0, false);
  EXPECT_EQ(recheck.Replacements(), 0);
  // A grant asked of the agent holds replacements off for 30 s unless it is on already.
  recheck.StartWatch();
  EXPECT_TRUE(recheck.PromptMayBeUp(t, 1));
  EXPECT_FALSE(recheck.Poll(t, GrantState::Missing, 1, 1, false).first);
  EXPECT_FALSE(recheck.Poll(t + 29'999, GrantState::Missing, 1, 1, false).first);
  EXPECT_TRUE(recheck.PromptMayBeUp(t + 29'999, 1));
  EXPECT_FALSE(recheck.PromptMayBeUp(t + 30'000, 1));
  EXPECT_TRUE(recheck.Poll(t + 30'000, GrantState::Missing, 1, 1, false).first);
  recheck.StartWatch();
  EXPECT_TRUE(recheck.Poll(t + 40'000 + 10'000, GrantState::Missing, 1, 2, true).first == false);
}

TEST(GrantsWatchTest, StatesFromFaults) {
  GrantsWatch w;
  EXPECT_EQ(w.ScreenRecording(), GrantState::Unknown);
  w.SetFrom({pb::HELPER_FAULT_SCREEN_RECORDING_DENIED, pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN,
             pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED, pb::HELPER_FAULT_GRANTS_NEED_RESTART});
  EXPECT_EQ(w.ScreenRecording(), GrantState::Missing);
  EXPECT_EQ(w.Accessibility(), GrantState::Present);
  EXPECT_EQ(w.RemoteDesktop(), GrantState::Unknown);
  EXPECT_TRUE(w.NeedsRestart());
  w.SetFrom({pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED, pb::HELPER_FAULT_ACCESSIBILITY_DENIED});
  EXPECT_EQ(w.RemoteDesktop(), GrantState::Missing);
  EXPECT_EQ(w.Accessibility(), GrantState::Missing);
  EXPECT_FALSE(w.NeedsRestart());
  EXPECT_EQ(GrantsWatch::Read(GrantsWatch::Write(true)), true);
  EXPECT_EQ(GrantsWatch::Read(GrantsWatch::Write(std::nullopt)), std::nullopt);
}

TEST(ConsoleUsersTest, ReadingsOfTheRecord) {
  using S = std::vector<ConsoleUserSession>;
  EXPECT_EQ(ConsoleUsers::Read(std::nullopt, std::nullopt, {}), ConsoleUser::LoginWindow(true));
  EXPECT_EQ(ConsoleUsers::Read("loginwindow", 0, {}), ConsoleUser::LoginWindow(false));
  EXPECT_EQ(ConsoleUsers::Read("loginwindow", 501, {}).Kind, ConsoleUserKind::Unknown);
  EXPECT_EQ(ConsoleUsers::Read(std::nullopt, std::nullopt, S{{501, 7, true}}).Kind,
            ConsoleUserKind::Unknown);
  EXPECT_EQ(ConsoleUsers::Read("ann", 501, S{{501, 7, true}, {88, 9, true}}),
            ConsoleUser::SignedIn(501, 7));
  EXPECT_EQ(ConsoleUsers::Read("ann", 501, S{{88, 9, true}, {501, 7, false}}).Kind,
            ConsoleUserKind::Unknown);
  EXPECT_EQ(ConsoleUsers::Read("ann", 501, S{{501, 7, true}, {502, 8, true}}).Kind,
            ConsoleUserKind::Unknown);
  EXPECT_THROW(ConsoleUser::SignedIn(0, 1), ArgumentException);

  auto account = [](uint32_t uid) { return "ACCOUNT-" + std::to_string(uid); };
  EXPECT_EQ(ConsoleUsers::OwnerOf(ConsoleUser::LoginWindow(true), 0, account),
            ConsoleOwner::Nobody());
  EXPECT_EQ(ConsoleUsers::OwnerOf(ConsoleUser::SignedIn(501, 7), 7, account),
            ConsoleOwner::SignedIn("ACCOUNT-501"));
  EXPECT_EQ(ConsoleUsers::OwnerOf(ConsoleUser::SignedIn(501, 7), 8, account),
            ConsoleOwner::Unknown());
  EXPECT_FALSE((ConsoleView{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::Nobody()}.IsSettled()));
  EXPECT_TRUE((ConsoleView{pb::INPUT_DESKTOP_WINLOGON, ConsoleOwner::Nobody()}.IsSettled()));
  EXPECT_TRUE((ConsoleView{pb::INPUT_DESKTOP_OTHER, ConsoleOwner::SignedIn("A")}.IsSettled()));
  EXPECT_EQ(Accounts::GeneratedUid(0), "FFFFEEEE-DDDD-CCCC-BBBB-AAAA00000000");
  EXPECT_THROW(Accounts::GeneratedUid(3'999'999'999u), host::interop::InvalidOperationException);
}

TEST(ConsoleViewTrackerTest, ReReadsTheOwnerOnlyWhileUnsettled) {
  int reads = 0;
  int64_t now = 0;
  ConsoleOwner owner = ConsoleOwner::Unknown();
  ConsoleViewTracker tracker(
      7,
      [&](int32_t) {
        ++reads;
        return owner;
      },
      250ms, [&] { return now; });
  EXPECT_EQ(tracker.Refresh().Desktop, pb::INPUT_DESKTOP_UNSPECIFIED);
  EXPECT_EQ(reads, 0);
  tracker.DesktopChanged(pb::INPUT_DESKTOP_DEFAULT);
  EXPECT_EQ(reads, 1);
  now = 249;
  tracker.Refresh();
  EXPECT_EQ(reads, 1);
  owner = ConsoleOwner::SignedIn("A");
  now = 250;
  EXPECT_TRUE(tracker.Refresh().IsSettled());
  now = 10'000;
  tracker.Refresh();
  EXPECT_EQ(reads, 2);
}

TEST(LaunchdPrintTest, RecognisesOnlyTheRunningJobOfItsProcess) {
  const std::string label = "com.qk.vrx.remote-desktop.agent";
  auto text = [&](std::string header, std::string state, std::string domain, std::string pid) {
    return "program path = /x\n" + header + " = {\n\tstate = " + state + "\n\tdomain = " + domain +
           "\n\tnested = {\n\t\tpid = 999\n\t}\n\tpid = " + pid +
           "\n\tpid = 1\n\tasid = 100789\r\n\tstart time = 4294967397\n}\n";
  };
  const std::string header = "loginwindow/123/" + label;
  EXPECT_TRUE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/123", "456"),
                                               label, 456, 100789));
  EXPECT_TRUE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/123", "456"),
                                               label, 456, 100789, 101u));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/123", "456"),
                                                label, 456, 100789, 102u));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(text(header, "waiting", "loginwindow/123", "456"),
                                                label, 456, 100789));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/124", "456"),
                                                label, 456, 100789));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/123", "+456"),
                                                label, 456, 100789));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(
      text("loginwindow/12a/" + label, "running", "loginwindow/12a", "456"), label, 456, 100789));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/123", "456"),
                                                label, 457, 100789));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent(text(header, "running", "loginwindow/123", "456"),
                                                label, 456, 100790));
  EXPECT_FALSE(LaunchdPrint::IsLoginWindowAgent("", label, 456, 100789));
  EXPECT_THROW(LaunchdPrint::IsLoginWindowAgent("", "", 456, 100789), ArgumentException);
}

TEST(HelperPathsTest, ExecutableInsideTheInstallDirectory) {
  EXPECT_EQ(
      HelperPaths::Executable("/Applications/X.app/Contents/", "Helpers/A.app/Contents/MacOS/A"),
      "/Applications/X.app/Contents/Helpers/A.app/Contents/MacOS/A");
  EXPECT_THROW(HelperPaths::Executable("", "a"), ArgumentException);
  EXPECT_THROW(HelperPaths::Executable("/a", ""), ArgumentException);
  EXPECT_THROW(HelperPaths::Executable("relative", "a"), ArgumentException);
  EXPECT_THROW(HelperPaths::Executable("/a", "../b"), ArgumentException);
  EXPECT_THROW(HelperPaths::Executable("/a", std::string("b\0c", 3)), ArgumentException);
}

// A folder removed with everything in it when the test ends.
struct OwnFolder {
  std::string path;
  ~OwnFolder() {
    if (!path.empty()) fs::remove_all(path);
  }
};

// An agent inside "A.app" under `parent`, every part root's and 0755; its path.
std::string MakeAgentBundle(const std::string& parent) {
  const std::string contents = parent + "/A.app/Contents";
  fs::create_directories(contents + "/MacOS");
  fs::create_directories(contents + "/Resources");
  for (const auto& d :
       {parent + "/A.app", contents, contents + "/MacOS", contents + "/Resources"}) {
    ::chmod(d.c_str(), 0755);
  }
  const std::string agent = contents + "/MacOS/Agent";
  std::ofstream(agent) << "x";
  ::chmod(agent.c_str(), 0755);
  return agent;
}

TEST(HelperPathsTest, TheTrustWalkNamesWhatIsWrong) {
  if (::geteuid() != 0) GTEST_SKIP() << "the agent's files are root's";
  // The test's own root, in a folder only root can write (as the install
  // folder is), so that what is wrong is only what the test makes wrong.
  char tmpl[] = "/run/trd-trust-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const OwnFolder root{tmpl};
  ::chmod(root.path.c_str(), 0755);
  const std::string agent = MakeAgentBundle(root.path);
  ASSERT_EQ(HelperPaths::Untrusted(agent, 0), std::nullopt) << "/run must be root's alone";

  // A parent that others can write, as a sticky shared folder.
  const std::string shared = root.path + "/shared";
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  EXPECT_EQ(HelperPaths::Untrusted(MakeAgentBundle(shared), 0),
            shared + " can be written by accounts other than its owner.");

  // Inside the bundle: a link, then a writable folder.
  const std::string resources = root.path + "/A.app/Contents/Resources";
  fs::create_symlink("/etc/passwd", resources + "/link");
  EXPECT_EQ(HelperPaths::Untrusted(agent, 0), resources + "/link is a link.");
  fs::remove(resources + "/link");
  ::chmod(resources.c_str(), 0775);
  EXPECT_EQ(HelperPaths::Untrusted(agent, 0),
            resources + " can be written by accounts other than its owner.");

  // The file itself.
  ::chmod(agent.c_str(), 0757);
  EXPECT_EQ(HelperPaths::Untrusted(agent, 0),
            agent + " can be written by accounts other than its owner.");
  ::chown(agent.c_str(), 4242, 0);
  ::chmod(agent.c_str(), 0755);
  EXPECT_EQ(HelperPaths::Untrusted(agent, 0), agent + " is owned by user 4242.");
  EXPECT_EQ(HelperPaths::Untrusted(root.path + "/missing", 0),
            root.path + "/missing can't be read.");
}

TEST(HelperSupervisorLogTest, RefusalsOfAKindAreLoggedOncePerMinute) {
  struct Sink final : host::logging::LogSink {
    void Write(const host::logging::LogEntry& e) override {
      std::lock_guard lock(mutex);
      ids.push_back(e.event_id);
    }
    std::mutex mutex;
    std::vector<int> ids;
  };
  auto sink = std::make_shared<Sink>();
  HelperSupervisorLog log{host::logging::LoggerFactory(sink)};
  const ipc::SocketRefusal wrong{ipc::SocketRefusalReason::CallerRejected,
                                 ipc::CallerCheck::WrongAccount, nullptr};
  const ipc::SocketRefusal busy{ipc::SocketRefusalReason::Busy, ipc::CallerCheck::Allowed, nullptr};
  for (int i = 0; i < 50; ++i) log.Refused(wrong);
  log.Refused(busy);
  log.Refused(busy);
  std::lock_guard lock(sink->mutex);
  EXPECT_EQ(sink->ids, (std::vector<int>{521, 521}));
}

TEST(HelperChildTest, ExitCodesAndTheirDescriptions) {
  EXPECT_EQ(HelperChild::ExitCodeOf(3 << 8, false), 3);
  EXPECT_EQ(HelperChild::ExitCodeOf(SIGKILL, true), 8);
  EXPECT_EQ(HelperChild::ExitCodeOf(SIGKILL, false), 137);
  EXPECT_EQ(HelperChild::ExitCodeOf(SIGSEGV, true), 139);
  EXPECT_EQ(HelperChild::Describe(139), "signal 11");
  EXPECT_EQ(HelperChild::Describe(8), "8 (Terminated, or launchctl's own)");
  EXPECT_EQ(HelperChild::Describe(0), "0 (ServiceClosed, or launchctl's own)");
  EXPECT_EQ(HelperChild::Describe(64), "64");
  EXPECT_EQ(HelperChild::Describe(-1), "-1");
  EXPECT_EQ(HelperSupervisorLog::MemoryText(std::nullopt), "peak footprint unknown");
  EXPECT_EQ(HelperSupervisorLog::MemoryText(3 * 1'048'576 - 1),
            "peak footprint 2 MiB of its 1024 MiB cap");
}

TEST(HelperChildTest, WatchesARealChildToItsReap) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::pause();
    _exit(0);
  }
  auto child = HelperChild::Watch(pid);
  EXPECT_TRUE(child->FootprintBytes());
  EXPECT_FALSE(child->ExitCode());
  child->Terminate();
  ASSERT_TRUE(WaitUntil([&] { return child->Exited().IsCancellationRequested(); }));
  EXPECT_EQ(child->ExitCode(), 8);
  EXPECT_TRUE(child->HasBeenReaped());
  EXPECT_TRUE(child->PeakFootprint());
  EXPECT_FALSE(child->FootprintBytes());
  child->Terminate();  // after the reap: nothing is sent
  EXPECT_EQ(child->ExitCode(), 8);

  pid_t quick = ::fork();
  if (quick == 0) _exit(5);
  auto other = HelperChild::Watch(quick);
  WaitUntil([&] { return other->Exited().IsCancellationRequested(); });
  EXPECT_EQ(other->ExitCode(), 5);
}

// Real processes stand for what an earlier daemon left: the agent's program is a copy of sleep.
TEST(HelperLauncherTest, EndsOnlyTheAgentsAnEarlierDaemonLeftRunning) {
  using platform::launchd::AuditSessionRegistry;
  using platform::launchd::ProcessRecord;
  using platform::process::ProcessReadings;
  char tmpl[] = "/tmp/trd-leftovers-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  const std::string agent = root + "/agent";
  fs::copy_file("/bin/sleep", agent);
  AuditSessionRegistry registry(root + "/audit-sessions", ::geteuid());
  HelperLauncher launcher(root, "agent", {}, DefaultDisclaim(), 0, false, "/bin/false");

  std::vector<pid_t> spawned;
  auto spawn = [&](const std::string& program) {
    pid_t pid = 0;
    char arg0[] = "sleep", arg1[] = "60";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    spawned.push_back(pid);
    // Recorded once it runs the program, as "launchctl asuser" records it before its exec.
    const fs::path exe = "/proc/" + std::to_string(pid) + "/exe";
    EXPECT_TRUE(base::testing::WaitUntil([&] {
      std::error_code ec;
      return fs::read_symlink(exe, ec) == fs::canonical(program);
    }));
    return std::pair{pid, ProcessReadings::StartTime(pid).value_or(0)};
  };
  auto [stopped, stopped_start] = spawn(agent);  // what the earlier daemon left
  ::kill(stopped, SIGSTOP);
  ASSERT_TRUE(registry.RegisterProcess(stopped, stopped_start, 900));
  auto [login, login_start] = spawn(agent);  // the login window's agent, a job
  ASSERT_TRUE(registry.RegisterProcess(login, login_start, 0));
  ASSERT_TRUE(registry.RegisterJob({login, login_start, "agent", "loginwindow/0", 0, "", agent}));
  auto [other, other_start] = spawn("/bin/sleep");  // another program in the session
  ASSERT_TRUE(registry.RegisterProcess(other, other_start, 900));
  auto [reused, reused_start] = spawn(agent);  // a record of an earlier process of its pid
  ASSERT_TRUE(registry.RegisterProcess(reused, reused_start + 1, 900));
  pid_t gone = ::fork();
  if (gone == 0) _exit(0);
  ASSERT_TRUE(registry.RegisterProcess(gone, 1, 900));
  ::waitpid(gone, nullptr, 0);

  asio::thread_pool pool(1);
  std::vector<LeftoverAgent> leftovers =
      asio::co_spawn(pool, launcher.EndLeftoversAsync(registry, 10s), asio::use_future).get();
  EXPECT_EQ(leftovers, (std::vector<LeftoverAgent>{{stopped, true}}));
  int status = 0;
  ASSERT_EQ(::waitpid(stopped, &status, 0), stopped);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  for (pid_t kept : {login, other, reused}) EXPECT_EQ(::kill(kept, 0), 0) << kept;
  std::vector<pid_t> recorded;
  for (const ProcessRecord& r : registry.Processes()) recorded.push_back(r.pid);
  std::sort(recorded.begin(), recorded.end());
  std::vector<pid_t> expected = {login, other};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(recorded, expected) << "the ended agent's and the dead processes' records go";

  for (pid_t pid : spawned) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  fs::remove_all(root);
}

TEST(HelperConnectionsTest, AdmissionByWhatIsLaunchedOrAwaited) {
  ConsoleUser console = ConsoleUser::LoginWindow(true);
  int agent_checks = 0;
  auto connections = std::make_shared<HelperConnections>([&] { return console; },
                                                         [&](const ipc::SocketCaller& caller) {
                                                           ++agent_checks;
                                                           return caller.ProcessId == 4242;
                                                         });
  ipc::SocketCaller root;
  root.ProcessId = 4242;
  root.AuditSessionId = 100001;
  ipc::SocketCaller user = root;
  user.EffectiveUserId = 501;
  // Nothing launched or awaited: nobody gets in.
  EXPECT_EQ(connections->CheckPeer(root), ipc::CallerCheck::WrongProcess);
  EXPECT_EQ(agent_checks, 0);

  asio::thread_pool pool(1);
  base::CancellationSource cancel;
  auto wait = asio::co_spawn(pool, connections->WaitForConnectionAsync(0, cancel.Token()),
                             asio::use_future);
  WaitUntil([&] { return connections->CheckPeer(root) == ipc::CallerCheck::Allowed; });
  EXPECT_EQ(connections->CheckPeer(root), ipc::CallerCheck::Allowed);
  EXPECT_EQ(connections->CheckPeer(user), ipc::CallerCheck::WrongAccount);
  ipc::SocketCaller other = root;
  other.ProcessId = 77;
  EXPECT_EQ(connections->CheckPeer(other), ipc::CallerCheck::WrongProcess);
  console = ConsoleUser::SignedIn(501, 7);
  EXPECT_EQ(connections->CheckPeer(root), ipc::CallerCheck::WrongSession);
  // A cancelled wait gives its slot up.
  cancel.Cancel();
  EXPECT_THROW(wait.get(), boost::system::system_error);
  EXPECT_EQ(connections->CheckPeer(root), ipc::CallerCheck::WrongProcess);
  EXPECT_THROW(
      asio::co_spawn(pool, connections->WaitForConnectionAsync(257, {}), asio::use_future).get(),
      ArgumentException);
}

}  // namespace
}  // namespace trd::daemon::supervision
