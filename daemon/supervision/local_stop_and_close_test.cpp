// The local Stop, Close and Reopen: what they end, what they record, and when the caller is
// told. Closes over real saved blocks are in the registry's tests.
#include "daemon/supervision/local_stop_and_close.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/remote/testing/session_fakes.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::supervision {
namespace {

using namespace std::chrono_literals;
using support::testing::RecordingAuditTrail;

struct Fixture {
  std::shared_ptr<host::ManualClock> clock = std::make_shared<host::ManualClock>();
  std::shared_ptr<remote::ActiveSessions> sessions =
      std::make_shared<remote::ActiveSessions>(clock);
  std::shared_ptr<RecordingAuditTrail> trail = std::make_shared<RecordingAuditTrail>();
  host::testing::MemoryLoggers loggers;
  IndicatorSupervisorLog log{loggers.factory};
  std::vector<std::pair<CloseOutcome, int32_t>> closes;
  LocalStopAndClose local{sessions, trail, [this](int32_t ended) { log.LocalStop(ended); },
                          [this](CloseOutcome outcome, int32_t ended) {
                            closes.emplace_back(outcome, ended);
                            log.LocalClose(outcome, ended);
                          }};
  std::vector<sessions::SessionEndReason> ends;
  remote::ActiveSessions::Registration Register() {
    return sessions->Register(
        "viewer", sessions::AllowedOperations::View,
        [this](sessions::SessionEndReason r) { ends.push_back(r); }, false, std::nullopt);
  }
};

TEST(LocalStopAndCloseTest, StopEndsSessionsRecordsAndLogs) {
  Fixture f;
  auto registration = f.Register();
  f.local.Stop("ACC");
  EXPECT_EQ(f.ends, std::vector{sessions::SessionEndReason::LocalStop});
  EXPECT_EQ(f.trail->Events(), (std::vector<support::AuditEvent>{
                                   support::LocalStopPressed{"ACC", 1, f.clock->UtcNow() + 5min}}));
  EXPECT_EQ(f.loggers.log->Lines(),
            std::vector<std::string>{
                "warn: TovanRemoteDesktop.Daemon.IndicatorSupervisorService[610] The local user "
                "stopped remote access: 1 session(s) ended, new ones blocked for 5 minutes."});
}

TEST(LocalStopAndCloseTest, StopWithNobodyConnectedStillBlocks) {
  Fixture f;
  f.local.Stop("");
  EXPECT_TRUE(f.sessions->StopBlockedUntil());
  EXPECT_EQ(f.trail->Events(), (std::vector<support::AuditEvent>{
                                   support::LocalStopPressed{"", 0, f.clock->UtcNow() + 5min}}));
  EXPECT_EQ(f.loggers.log->Ids(), std::vector{610});
}

TEST(LocalStopAndCloseTest, AStopTheTrailRefusedStandsButIsNotReported) {
  Fixture f;
  f.trail->SetAccepting(false);
  auto registration = f.Register();
  f.local.Stop("ACC");
  EXPECT_EQ(f.ends.size(), 1u);
  EXPECT_TRUE(f.sessions->StopBlockedUntil());
  EXPECT_TRUE(f.loggers.log->Lines().empty());
}

TEST(LocalStopAndCloseTest, CloseWithoutASavedCloseIsRecordedAsAStop) {
  Fixture f;
  auto registration = f.Register();
  f.local.Close(7, "ACC");
  EXPECT_EQ(f.closes,
            (std::vector<std::pair<CloseOutcome, int32_t>>{{CloseOutcome::StoppedInstead, 1}}));
  EXPECT_EQ(f.trail->Events(), (std::vector<support::AuditEvent>{
                                   support::LocalStopPressed{"ACC", 1, f.clock->UtcNow() + 5min}}));
  EXPECT_EQ(f.loggers.log->Lines().back(),
            "info: TovanRemoteDesktop.Daemon.IndicatorSupervisorService[636] Close and Stop "
            "Remote Access was chosen in the indicator's menu: StoppedInstead, 1 sessions ended.");
}

// Close and Reopen over a registry whose close is saved.
struct CloseFixture {
  remote::testing::MemoryRegistry registry;
  std::shared_ptr<RecordingAuditTrail> trail = std::make_shared<RecordingAuditTrail>();
  std::vector<std::pair<CloseOutcome, int32_t>> closes;
  std::vector<std::pair<ReopenOutcome, std::optional<remote::CloseBlock>>> reopens;
  LocalStopAndClose local{
      registry.sessions, trail, nullptr,
      [this](CloseOutcome outcome, int32_t ended) { closes.emplace_back(outcome, ended); },
      [this](ReopenOutcome outcome, const std::optional<remote::CloseBlock>& block) {
        reopens.emplace_back(outcome, block);
      }};
  CloseFixture() { registry.sign_ins->present = {{7, "ACC", ""}}; }
};

TEST(LocalStopAndCloseTest, CloseAndReopenAreRecordedAndReported) {
  CloseFixture f;
  std::vector<sessions::SessionEndReason> ends;
  auto registration = f.registry.sessions->Register(
      "viewer", sessions::AllowedOperations::View,
      [&](sessions::SessionEndReason r) { ends.push_back(r); }, false, std::nullopt);
  f.local.Close(7, "ACC");
  EXPECT_EQ(ends, std::vector{sessions::SessionEndReason::LocalClose});
  EXPECT_EQ(f.closes, (std::vector<std::pair<CloseOutcome, int32_t>>{{CloseOutcome::Closed, 1}}));
  // A close already in force: nothing recorded, nothing reported.
  f.local.Close(7, "ACC");
  EXPECT_EQ(f.closes.size(), 1u);
  f.local.Reopen(7, "ACC");
  const remote::CloseBlock block{remote::SignIn{7, "ACC", ""}};
  // A second Reopen within 5 s, after a new close, is ignored without being recorded.
  f.local.Close(7, "ACC");
  f.local.Reopen(7, "ACC");
  EXPECT_EQ(f.reopens.size(), 2u);
  EXPECT_EQ(f.reopens[0], std::make_pair(ReopenOutcome::Reopened, std::optional(block)));
  EXPECT_EQ(f.reopens[1].first, ReopenOutcome::Ignored);
  EXPECT_TRUE(f.registry.sessions->Closed());
  EXPECT_EQ(f.trail->Events(),
            (std::vector<support::AuditEvent>{support::LocalCloseChosen{"ACC", 1},
                                              support::LocalReopenChosen{"ACC"},
                                              support::LocalCloseChosen{"ACC", 0}}));
}

TEST(LocalStopAndCloseTest, AReopenTheTrailRefusedKeepsTheClose) {
  CloseFixture f;
  f.local.Close(7, "ACC");
  f.trail->SetAccepting(false);
  f.local.Reopen(7, "ACC");
  EXPECT_EQ(f.reopens.at(0).first, ReopenOutcome::NotRecorded);
  EXPECT_TRUE(f.registry.sessions->Closed());
  EXPECT_TRUE(f.registry.close_store->value);
  // Nor is a close the trail refused reported, though it stands.
  f.registry.sessions->EndCloseBlock();
  f.local.Close(7, "ACC");
  EXPECT_TRUE(f.registry.sessions->Closed());
  EXPECT_EQ(f.closes.size(), 1u);
  EXPECT_THROW(f.local.Close(7, ""), host::interop::ArgumentException);
}

TEST(UserStoppedSharingSinkTest, StopsByTheConsoleOwnersAccount) {
  base::testing::IoThreads io(1);
  Fixture f;
  auto local = std::make_shared<LocalStopAndClose>(f.sessions, f.trail, nullptr, nullptr);
  UserStoppedSharingSink sink(local);
  pb::HelperToService stopped;
  stopped.mutable_user_stopped_sharing();
  const ConsoleView signed_in{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::SignedIn("ACC")};
  const ConsoleView login{pb::INPUT_DESKTOP_WINLOGON, ConsoleOwner::Nobody()};
  io.Run([&]() { return sink.OnHelperMessageAsync(stopped, signed_in); });
  f.clock->Advance(2min);
  io.Run([&]() { return sink.OnHelperMessageAsync(stopped, login); });
  pb::HelperToService other;
  other.mutable_desktop_changed();
  io.Run([&]() { return sink.OnHelperMessageAsync(other, login); });
  const auto events = f.trail->Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<support::LocalStopPressed>(events[0]).AccountSid, "ACC");
  EXPECT_EQ(std::get<support::LocalStopPressed>(events[1]).AccountSid, "");
  EXPECT_THROW(UserStoppedSharingSink(nullptr), host::interop::ArgumentException);
}

}  // namespace
}  // namespace trd::daemon::supervision
