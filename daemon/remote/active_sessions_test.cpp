// The sessions registry: registrations and their refusals, Stop and Close ending sessions
// once, holds, snapshots and notices, and the account handoff. The saved blocks on real
// files are block_files_test.cpp.
#include "daemon/remote/active_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/remote/testing/session_fakes.h"

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;
using testing::MemoryStopStore;
using testing::NullStopLog;

// A session that remembers how it was ended.
struct Session {
  std::vector<SessionEndReason> ends;
  ActiveSessions::EndCallback End() {
    return [this](SessionEndReason r) { ends.push_back(r); };
  }
};

struct Registry {
  std::shared_ptr<host::ManualClock> clock = std::make_shared<host::ManualClock>();
  std::shared_ptr<MemoryStopStore> store = std::make_shared<MemoryStopStore>();
  std::shared_ptr<ActiveSessions> sessions =
      std::make_shared<ActiveSessions>(clock, store, std::make_shared<NullStopLog>());

  ActiveSessions::Registration Register(Session& s, std::string name = "viewer") {
    return sessions->Register(name, AllowedOperations::View, s.End(), false, std::nullopt);
  }
};

TEST(ActiveSessionsTest, RegisterRefusesByTheFirstBlockThatHolds) {
  struct Case {
    bool stop, update, key;
    std::optional<SessionEndReason> refused;
  };
  const Case cases[] = {
      {false, false, false, std::nullopt},
      {true, true, true, SessionEndReason::LocalStop},
      {false, true, true, SessionEndReason::Update},
      {false, false, true, SessionEndReason::AccessKeyShown},
  };
  for (const Case& c : cases) {
    Registry r;
    if (c.stop) r.sessions->Stop(nullptr);
    std::optional<ActiveSessions::UpdateHold> update;
    if (c.update) update = r.sessions->TryHoldForUpdate();
    std::optional<ActiveSessions::AccessKeyHold> key;
    if (c.key) key = r.sessions->HoldForAccessKey();
    Session s;
    auto registration = r.Register(s);
    if (c.refused) {
      EXPECT_EQ(s.ends, std::vector{*c.refused});
      EXPECT_TRUE(registration.Ended());
      EXPECT_TRUE(r.sessions->Snapshot().Sessions.empty());
    } else {
      EXPECT_TRUE(s.ends.empty());
      EXPECT_EQ(r.sessions->Snapshot().Sessions.size(), 1u);
    }
  }
}

TEST(ActiveSessionsTest, KeepsTheFirst256UnitsOfTheNameAndNeverShowsIt) {
  Registry r;
  Session s;
  auto registration = r.Register(s, std::string(300, 'a'));
  const ActiveSessionInfo info = r.sessions->Snapshot().Sessions.at(0);
  EXPECT_EQ(info.ViewerDisplayName, std::string(256, 'a'));
  EXPECT_EQ(LogText(info), "ActiveSessionInfo { Access = View, StartedAt = " +
                               RoundTripText(r.clock->UtcNow()) + ", Clipboard = False }");
}

TEST(ActiveSessionsTest, StopReportsBeforeEndingEachSessionOnce) {
  Registry r;
  Session a, b;
  auto ra = r.Register(a);
  auto rb = r.Register(b);
  std::vector<std::string> order;
  a.ends.clear();
  const int32_t count = r.sessions->Stop([&](int32_t ended, UtcTime end) {
    order.push_back("stopped " + std::to_string(ended));
    EXPECT_EQ(end, r.clock->UtcNow() + 5min);
    EXPECT_TRUE(a.ends.empty());
  });
  EXPECT_EQ(count, 2);
  EXPECT_EQ(order, std::vector<std::string>{"stopped 2"});
  EXPECT_EQ(a.ends, std::vector{SessionEndReason::LocalStop});
  EXPECT_EQ(b.ends, std::vector{SessionEndReason::LocalStop});
  // Still listed until the sessions dispose their registrations; a second Stop ends nobody.
  EXPECT_EQ(r.sessions->Snapshot().Sessions.size(), 2u);
  EXPECT_EQ(r.sessions->Stop(nullptr), 0);
  ra.Dispose();
  rb.Dispose();
  EXPECT_EQ(a.ends.size(), 1u);
  EXPECT_TRUE(r.sessions->Snapshot().Sessions.empty());
}

TEST(ActiveSessionsTest, StopsThatEndNothingRewriteTheBlockAtMostOnceAMinute) {
  Registry r;
  r.sessions->Stop(nullptr);
  r.clock->Advance(30s);
  r.sessions->Stop(nullptr);
  EXPECT_EQ(r.store->writes, 1);
  // The block in memory moved all the same.
  EXPECT_EQ(r.sessions->StopBlockedUntil(), r.clock->UtcNow() + 5min);
  r.clock->Advance(31s);
  r.sessions->Stop(nullptr);
  EXPECT_EQ(r.store->writes, 2);
  EXPECT_EQ(r.store->value, RoundTripText(r.clock->UtcNow() + 5min));
}

TEST(ActiveSessionsTest, TheStopBlockLastsFiveMinutesOfMonotonicTime) {
  Registry r;
  r.sessions->Stop(nullptr);
  // The wall clock jumping past the end doesn't lift the block; its shown end follows.
  r.clock->SetUtc(r.clock->UtcNow() + 1h);
  EXPECT_EQ(r.sessions->StopBlockedUntil(), r.clock->UtcNow() + 5min);
  EXPECT_EQ(r.store->value, RoundTripText(r.clock->UtcNow() + 5min));
  r.clock->Advance(5min - 1ms);
  EXPECT_TRUE(r.sessions->StopBlockedUntil());
  r.clock->Advance(1ms);
  EXPECT_FALSE(r.sessions->StopBlockedUntil());
  Session s;
  auto registration = r.Register(s);
  EXPECT_TRUE(s.ends.empty());
}

TEST(ActiveSessionsTest, UpdateHoldOnlyWithoutSessionsAndReleasedOnce) {
  Registry r;
  Session s;
  auto registration = r.Register(s);
  EXPECT_FALSE(r.sessions->TryHoldForUpdate());
  registration.Dispose();
  auto hold = r.sessions->TryHoldForUpdate();
  ASSERT_TRUE(hold);
  EXPECT_TRUE(r.sessions->UpdateHeld());
  EXPECT_FALSE(r.sessions->TryHoldForUpdate());
  auto subscription = r.sessions->Subscribe();
  hold->Dispose();
  hold->Dispose();
  EXPECT_FALSE(r.sessions->UpdateHeld());
  EXPECT_TRUE(subscription.TryTake());
}

TEST(ActiveSessionsTest, NoticesCoalesceUntilTaken) {
  Registry r;
  auto subscription = r.sessions->Subscribe();
  Session a, b;
  auto ra = r.Register(a);
  auto rb = r.Register(b);
  EXPECT_TRUE(subscription.TryTake());
  EXPECT_FALSE(subscription.TryTake());
  auto key = r.sessions->HoldForAccessKey();  // holds send no notice
  EXPECT_FALSE(subscription.TryTake());
  EXPECT_TRUE(r.sessions->AccessKeyShown());
  key.Dispose();
  EXPECT_FALSE(r.sessions->AccessKeyShown());
  ra.Dispose();
  EXPECT_TRUE(subscription.TryTake());
}

TEST(ActiveSessionsTest, CloseWithoutSavedCloseIsAStop) {
  Registry r;
  Session s;
  auto registration = r.Register(s);
  int32_t stopped = -1;
  EXPECT_EQ(
      r.sessions->Close(7, "ACCOUNT", nullptr, [&](int32_t ended, UtcTime) { stopped = ended; }),
      CloseOutcome::StoppedInstead);
  EXPECT_EQ(stopped, 1);
  EXPECT_EQ(s.ends, std::vector{SessionEndReason::LocalStop});
  EXPECT_THROW(r.sessions->Close(7, "", nullptr, nullptr), host::interop::ArgumentException);
}

TEST(AccountHandoffTest, VerdictsAndTheCallback) {
  std::vector<std::string> changed;
  AccountHandoff handoff([&](const std::string& account) { changed.push_back(account); });
  const std::string account = "AAAABBBB-CCCC-DDDD-EEEE-FFFF00001000";
  std::string lower = account;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    ConsoleView view;
    AccountHandoffVerdict verdict;
  };
  const Case cases[] = {
      {{pb::INPUT_DESKTOP_UNSPECIFIED, ConsoleOwner::SignedIn(account)},
       AccountHandoffVerdict::NotSettled},
      {{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::Nobody()}, AccountHandoffVerdict::NotSettled},
      {{pb::INPUT_DESKTOP_WINLOGON, ConsoleOwner::Nobody()}, AccountHandoffVerdict::SameAccount},
      {{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::SignedIn(account)},
       AccountHandoffVerdict::NewAccount},
      {{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::SignedIn(lower)},
       AccountHandoffVerdict::SameAccount},
      {{pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::SignedIn("OTHER")},
       AccountHandoffVerdict::NewAccount},
  };
  for (const Case& c : cases) EXPECT_EQ(handoff.Check(c.view), c.verdict);
  EXPECT_EQ(changed, (std::vector<std::string>{account, "OTHER"}));
  // Decide alone calls nobody.
  EXPECT_EQ(handoff.Decide({pb::INPUT_DESKTOP_DEFAULT, ConsoleOwner::SignedIn(account)}),
            AccountHandoffVerdict::NewAccount);
  EXPECT_EQ(changed.size(), 2u);
}

}  // namespace
}  // namespace trd::daemon::remote
