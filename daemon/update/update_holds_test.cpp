// Session holds for an updater started by hand: over a real updates folder and its lock, the
// real registry of sessions, on a manual clock.
#include "daemon/update/update_holds.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/asio_cancellation.h"
#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/ipc/ipc_errors.h"

namespace trd::daemon::update {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

class UpdateHoldsTest : public ::testing::Test {
 protected:
  UpdateHoldsTest()
      : folder_(std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::getuid()),
                                               UpdateFolder::kMaxPackageBytes)),
        holds_(
            io_.executor(), sessions_, [this] { return folder_->UpdaterRunning(); }, clock_,
            loggers_.factory) {
    folder_->EnsureFolder();
  }

  // A viewer session; refused ones are ended at once.
  remote::ActiveSessions::Registration Viewer() {
    return sessions_->Register(
        "Ada", sessions::AllowedOperations::View, [](sessions::SessionEndReason) {}, false,
        std::nullopt);
  }
  // Lets one look of the watch pass: it waits again, or it ended (lifted, or past the hour).
  void Look() {
    ASSERT_TRUE(WaitUntil([&] { return clock_->PendingDelays() == 1; }));
    const size_t asked = clock_->DelaysAsked().size();
    const size_t logged = loggers_.log->Ids().size();
    clock_->Advance(1s);
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<int> ids = loggers_.log->Ids();
      return clock_->DelaysAsked().size() > asked ||
             (ids.size() > logged && (ids.back() == 1603 || ids.back() == 1604));
    }));
  }
  std::vector<int> Logged() {
    std::vector<int> ids = loggers_.log->Ids();
    logged_ = ids.size();
    return ids;
  }

  host::testing::TempDir dir_;
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  std::shared_ptr<remote::ActiveSessions> sessions_ =
      std::make_shared<remote::ActiveSessions>(clock_);
  host::testing::MemoryLoggers loggers_;
  base::testing::IoThreads io_{2};
  std::shared_ptr<UpdateFolder> folder_;
  UpdateHolds holds_;
  size_t logged_ = 0;
};

TEST_F(UpdateHoldsTest, NothingIsHeldWhileAViewerIsConnected) {
  auto viewer = Viewer();
  EXPECT_EQ(holds_.Hold(), pb::UPDATE_HOLD_OUTCOME_SESSION_CONNECTED);
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_EQ(loggers_.log->Lines(),
            std::vector<std::string>{"warn: TovanRemoteDesktop.Daemon.UpdateHolds[1602] An updater "
                                     "asked for new sessions to be held off, but a session is "
                                     "connected: nothing held."});
}

TEST_F(UpdateHoldsTest, NewSessionsAreRefusedUntilTheUpdatersLockIsFree) {
  std::optional<UpdateLock> updater = folder_->TryLock();
  EXPECT_EQ(holds_.Hold(), pb::UPDATE_HOLD_OUTCOME_HELD);
  EXPECT_TRUE(sessions_->UpdateHeld());
  EXPECT_TRUE(Viewer().Ended());
  Look();
  EXPECT_TRUE(sessions_->UpdateHeld());
  updater.reset();
  Look();
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_FALSE(Viewer().Ended());
  EXPECT_EQ(Logged(), (std::vector<int>{1601, 1603}));
}

TEST_F(UpdateHoldsTest, WithoutAnUpdaterTheHoldEndsAtTheNextLook) {
  EXPECT_EQ(holds_.Hold(), pb::UPDATE_HOLD_OUTCOME_HELD);
  Look();
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_EQ(Logged(), (std::vector<int>{1601, 1603}));
}

TEST_F(UpdateHoldsTest, TheHourCountsFromTheLastRequest) {
  std::optional<UpdateLock> updater = folder_->TryLock();
  holds_.Hold();
  ASSERT_TRUE(WaitUntil([&] { return clock_->PendingDelays() == 1; }));
  clock_->Advance(1800s);
  holds_.Hold();  // renews the hour
  Look();
  ASSERT_TRUE(WaitUntil([&] { return clock_->PendingDelays() == 1; }));
  clock_->Advance(3598s);  // 3599 s after the last request
  Look();                  // 3600 s after it
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_EQ(loggers_.log->Lines().back(),
            "warn: TovanRemoteDesktop.Daemon.UpdateHolds[1604] The updater still holds its lock "
            "after 01:00:00: new sessions are accepted again.");
  EXPECT_EQ(Logged(), (std::vector<int>{1601, 1601, 1604}));
}

TEST_F(UpdateHoldsTest, TheChecksOwnHoldIsFollowedByOneOfItsOwn) {
  std::optional<UpdateLock> updater = folder_->TryLock();
  std::optional<remote::ActiveSessions::UpdateHold> checks = sessions_->TryHoldForUpdate();
  ASSERT_TRUE(checks);
  EXPECT_EQ(holds_.Hold(), pb::UPDATE_HOLD_OUTCOME_HELD);
  checks.reset();
  EXPECT_FALSE(sessions_->UpdateHeld());
  Look();
  EXPECT_TRUE(sessions_->UpdateHeld());  // within a second
  EXPECT_TRUE(Viewer().Ended());
}

TEST_F(UpdateHoldsTest, ALockThatCantBeLookedAtNeverKeepsSessionsOut) {
  std::filesystem::create_directory(folder_->Lock());  // "updater.lock" can't be opened
  EXPECT_EQ(holds_.Hold(), pb::UPDATE_HOLD_OUTCOME_HELD);
  Look();
  EXPECT_FALSE(sessions_->UpdateHeld());
  EXPECT_EQ(Logged(), (std::vector<int>{1601, 1605, 1603}));
  EXPECT_NE(loggers_.log->Lines()[1].find("IoException: open failed: errno 21."), std::string::npos)
      << loggers_.log->Lines()[1];
}

TEST_F(UpdateHoldsTest, TheDaemonsStopLiftsTheHoldQuietly) {
  std::optional<UpdateLock> updater = folder_->TryLock();
  holds_.Hold();
  ASSERT_TRUE(WaitUntil([&] { return clock_->PendingDelays() == 1; }));
  holds_.Dispose();
  ASSERT_TRUE(WaitUntil([&] { return !sessions_->UpdateHeld(); }));
  EXPECT_EQ(Logged(), (std::vector<int>{1601}));
}

TEST(DaemonUpdateHoldTest, AnUnreachableOrSilentDaemonGivesNoOutcome) {
  base::testing::IoThreads io(1);
  using Outcome = std::optional<pb::UpdateHoldOutcome>;
  const auto ask = [&](DaemonUpdateHold::Request request, base::CancellationToken cancel = {}) {
    DaemonUpdateHold hold(std::chrono::milliseconds(200), std::move(request));
    return io.Run([&]() { return hold.RequestAsync(cancel); });
  };
  EXPECT_EQ(ask([](std::chrono::nanoseconds limit,
                   base::CancellationToken) -> boost::asio::awaitable<Outcome> {
              EXPECT_EQ(limit, DaemonUpdateHold::kConnectLimit);
              co_return pb::UPDATE_HOLD_OUTCOME_HELD;
            }),
            pb::UPDATE_HOLD_OUTCOME_HELD);
  EXPECT_EQ(
      ask([](std::chrono::nanoseconds, base::CancellationToken) -> boost::asio::awaitable<Outcome> {
        throw ipc::UntrustedSocketServerException("The server at control.sock isn't root's.");
        co_return std::nullopt;
      }),
      std::nullopt);
  // A daemon that never answers: the limit.
  const auto silent = [](std::chrono::nanoseconds,
                         base::CancellationToken cancel) -> boost::asio::awaitable<Outcome> {
    co_await base::WaitAsync(cancel);
    cancel.ThrowIfCancellationRequested();
    co_return std::nullopt;
  };
  EXPECT_EQ(ask(silent), std::nullopt);
  // The caller's own cancellation propagates.
  base::CancellationSource cancel;
  cancel.Cancel();
  EXPECT_THROW(ask(silent, cancel.Token()), boost::system::system_error);
}

}  // namespace
}  // namespace trd::daemon::update
