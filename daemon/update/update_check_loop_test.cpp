// The check loop on a manual clock: when checks run, the back-off, check-now requests, the
// wall clock's look after a sleep, and whether checks run at all.
#include "daemon/update/update_check_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>

#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/update/update_service.h"

namespace trd::daemon::update {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;

TEST(UpdateCheckScheduleTest, FirstNextAndTheBackoff) {
  double r = 0;
  UpdateCheckSchedule schedule(UpdateCheckTimings{}, [&] { return r; });
  EXPECT_EQ(schedule.First(), 120s);
  r = 0.5;
  EXPECT_EQ(schedule.First(), 360s);
  r = 0.9999999;
  EXPECT_LT(schedule.First(), 600s);
  EXPECT_GT(schedule.First(), 599s);

  // After a success: 6 h with 0.9 to 1.1 jitter.
  r = 0;
  EXPECT_EQ(schedule.Next(true), 5h + 24min);
  r = 0.9999999;
  EXPECT_GT(schedule.Next(true), 6h + 35min);
  EXPECT_LT(schedule.Next(true), 6h + 36min);

  // Failures in a row: 15 min doubling to 6 h; a success resets the count.
  r = 0.5;
  for (Ticks base : {Ticks(15min), Ticks(30min), Ticks(1h), Ticks(2h), Ticks(4h), Ticks(6h),
                     Ticks(6h), Ticks(6h)}) {
    EXPECT_EQ(schedule.Next(false), base);
  }
  EXPECT_EQ(schedule.Failures(), 8);
  EXPECT_EQ(schedule.Next(true), 6h);
  EXPECT_EQ(schedule.Next(false), 15min);
  EXPECT_EQ(schedule.Backoff(1000), 6h);

  // A product with the jitter rounds to the nearest tick, halves to even.
  UpdateCheckTimings odd;
  odd.RetryAfter = Ticks(5);
  UpdateCheckSchedule halves(odd, [] { return 0.5; });  // factor 1.0
  EXPECT_EQ(halves.Next(false), Ticks(5));
  UpdateCheckSchedule tenth(odd, [] { return 0.0; });  // factor 0.9: 4.5 ticks
  EXPECT_EQ(tenth.Next(false), Ticks(4));
}

// A loop over a manual clock whose checks answer as the test scripts them.
class UpdateCheckLoopTest : public ::testing::Test {
 protected:
  using Answer = std::function<bool()>;

  void Start(std::optional<std::chrono::nanoseconds> look = 10min) {
    auto loop = std::make_shared<UpdateCheckLoop>(
        state_, UpdateCheckTimings{},
        [this] {
          if (source_fails_) throw host::interop::IoException("device-id can't be written.");
          return UpdateSource{boost::urls::url("https://updates.test/"), "p", "d", "macos"};
        },
        [this](UpdateSource, base::CancellationToken) -> boost::asio::awaitable<bool> {
          Answer answer;
          {
            std::lock_guard lock(mutex_);
            checked_at_.push_back(clock_->MonotonicNow() - started_);
            if (!answers_.empty()) {
              answer = std::move(answers_.front());
              answers_.pop_front();
            }
          }
          // As a check does: it runs in phase Checking and ends in Waiting.
          state_->Enter(UpdateCheckPhase::Checking);
          const bool succeeded = answer ? answer() : true;
          state_->Enter(UpdateCheckPhase::Waiting);
          co_return succeeded;
        },
        &UpdateService::BreaksCheck, std::make_shared<UpdateCheckLog>(loggers_.factory), clock_,
        [this] { return r_; }, look);
    started_ = clock_->MonotonicNow();
    run_ = io_.Start([loop, token = stop_.Token()]() { return loop->RunAsync(token); });
  }
  void TearDown() override {
    stop_.Cancel();
    if (run_.valid()) {
      ASSERT_EQ(run_.wait_for(base::testing::kGenerous), std::future_status::ready);
    }
  }

  // Waits until the loop asks for its next delay, and gives that delay.
  std::chrono::nanoseconds NextDelay() {
    const size_t asked = ++asked_;
    EXPECT_TRUE(clock_->AwaitDelaysAsked(asked));
    return clock_->DelaysAsked()[asked - 1];
  }
  // Advances the clock delay by delay until `count` checks ran; gives the time it took.
  std::chrono::nanoseconds RunChecks(size_t count) {
    const auto from = clock_->MonotonicNow();
    while (Checks() < count) {
      clock_->Advance(NextDelay());
      EXPECT_TRUE(
          WaitUntil([&] { return clock_->DelaysAsked().size() > asked_ || Checks() >= count; }));
    }
    return clock_->MonotonicNow() - from;
  }
  size_t Checks() {
    std::lock_guard lock(mutex_);
    return checked_at_.size();
  }

  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  std::shared_ptr<UpdateCheckState> state_ = std::make_shared<UpdateCheckState>();
  host::testing::MemoryLoggers loggers_;
  base::testing::IoThreads io_{2};
  base::CancellationSource stop_;
  std::future<void> run_;
  host::IClock::Monotonic started_;
  double r_ = 0.5;
  std::atomic<bool> source_fails_ = false;
  size_t asked_ = 0;
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::chrono::nanoseconds> checked_at_;
};

TEST_F(UpdateCheckLoopTest, TheFirstCheckThenTheIntervalAndTheFailureSchedule) {
  answers_ = {[] { return true; }, [] { return false; }, [] { return false; }, [] { return true; }};
  Start();
  EXPECT_EQ(RunChecks(1), 360s);  // r = 0.5: half way between 120 s and 600 s
  EXPECT_EQ(RunChecks(2), 6h);    // the wall clock is looked at every 10 minutes on the way
  EXPECT_EQ(RunChecks(3), 15min);
  EXPECT_EQ(RunChecks(4), 30min);
  EXPECT_EQ(RunChecks(5), 6h);  // the success reset the count
  // Each wait is cut in looks of at most 10 minutes.
  for (auto delay : clock_->DelaysAsked()) EXPECT_LE(delay, 10min);
}

TEST_F(UpdateCheckLoopTest, ACheckNowRunsAtOnceOrAMinuteAfterTheLastCheck) {
  Start();
  NextDelay();
  EXPECT_EQ(state_->Snapshot().Phase, UpdateCheckPhase::Waiting);
  clock_->Advance(5s);
  ASSERT_TRUE(state_->TryRequest());  // during the first wait: at once
  ASSERT_TRUE(WaitUntil([&] { return Checks() == 1; }));
  EXPECT_EQ(checked_at_[0], 5s);

  // 20 s after the end of a check: 40 s later.
  NextDelay();
  clock_->Advance(20s);
  ASSERT_TRUE(state_->TryRequest());
  EXPECT_FALSE(state_->TryRequest());  // one is asked for already
  EXPECT_EQ(NextDelay(), 40s);
  EXPECT_EQ(state_->Snapshot().Phase, UpdateCheckPhase::Requested);
  clock_->Advance(40s);
  ASSERT_TRUE(WaitUntil([&] { return Checks() == 2; }));
  EXPECT_EQ(checked_at_[1], 65s);

  // 2 minutes after: at once.
  NextDelay();
  clock_->Advance(2min);
  ASSERT_TRUE(state_->TryRequest());
  ASSERT_TRUE(WaitUntil([&] { return Checks() == 3; }));
  EXPECT_EQ(checked_at_[2], 65s + 2min);
}

TEST_F(UpdateCheckLoopTest, ACheckDueDuringASleepRunsAtTheNextLookAfterTheWake) {
  Start();
  RunChecks(1);
  // The machine sleeps 7 hours: the wall clock moves on, the monotonic clock doesn't.
  NextDelay();
  clock_->SetUtc(clock_->UtcNow() + 7h);
  clock_->Advance(10min);  // the look that was pending ends
  ASSERT_TRUE(WaitUntil([&] { return Checks() == 2; }));
  EXPECT_EQ(checked_at_[1], 360s + 10min);
}

TEST_F(UpdateCheckLoopTest, AnInputOutputFailureBreaksACheckOffAndAnyOtherEndsTheLoop) {
  source_fails_ = true;
  answers_ = {[]() -> bool { throw std::logic_error("a fault of the daemon's own"); }};
  Start();
  clock_->Advance(NextDelay());
  ASSERT_TRUE(loggers_.log->WaitFor(1703));
  EXPECT_EQ(state_->Snapshot().Phase, UpdateCheckPhase::Waiting);
  const std::vector<std::string> lines = loggers_.log->Lines();
  EXPECT_NE(lines.back().find("fail: TovanRemoteDesktop.Daemon.UpdateService[1703] The update "
                              "check broke off; it is tried again later. IoException: "
                              "device-id can't be written."),
            std::string::npos)
      << lines.back();
  EXPECT_EQ(NextDelay(), 10min);  // part of the 15 minutes of the back-off
  source_fails_ = false;
  clock_->Advance(10min);
  clock_->Advance(NextDelay());
  ASSERT_EQ(run_.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_THROW(run_.get(), std::logic_error);
  EXPECT_EQ(checked_at_.back(), 360s + 15min);
}

TEST_F(UpdateCheckLoopTest, AStopEndsTheLoopNormally) {
  Start();
  NextDelay();
  stop_.Cancel();
  ASSERT_EQ(run_.wait_for(base::testing::kGenerous), std::future_status::ready);
  EXPECT_NO_THROW(run_.get());
  EXPECT_THROW(UpdateCheckLoop(
                   state_, {}, [] { return UpdateSource{}; },
                   [](UpdateSource, base::CancellationToken) -> boost::asio::awaitable<bool> {
                     co_return true;
                   },
                   &UpdateService::BreaksCheck, std::make_shared<UpdateCheckLog>(loggers_.factory),
                   clock_, [] { return 0.0; }, 0s),
               host::interop::ArgumentException);
}

// ---- whether checks run ----

TEST(UpdateServiceTest, ChecksAreOffForEachOfTheirThreeCauses) {
  host::testing::TempDir dir;
  auto directory = host::SocketDirectory::Open(dir / "db", ::getuid());
  auto clock = std::make_shared<host::ManualClock>();
  auto sessions = std::make_shared<remote::ActiveSessions>(clock);
  base::testing::IoThreads io(1);
  const struct {
    std::optional<std::string> product;
    std::optional<boost::urls::url> service;
    bool installed;
    std::string line;
  } cases[] = {
      {std::nullopt, boost::urls::url("https://updates.test/"), true,
       "warn: TovanRemoteDesktop.Daemon.UpdateService[1701] Update checks are off: there is no "
       "macOS product for "},
      {"tovan-remote-agent-mac", std::nullopt, true,
       "warn: TovanRemoteDesktop.Daemon.UpdateService[1716] Update checks are off: no instance of "
       "the update service carries builds for the backend this daemon was built for."},
      {"tovan-remote-agent-mac", boost::urls::url("https://updates.test/"), false,
       "warn: TovanRemoteDesktop.Daemon.UpdateService[1702] Update checks are off: the daemon "
       "doesn't run from the installed bundle, the only one an update replaces."},
  };
  for (const auto& c : cases) {
    host::testing::MemoryLoggers loggers;
    auto state = std::make_shared<UpdateCheckState>();
    UpdateService::Settings settings;
    settings.product = [&] { return c.product; };
    settings.service = c.service;
    settings.installed = [&] { return c.installed; };
    auto service = std::make_shared<UpdateService>(io.executor(), state, sessions, directory,
                                                   loggers.factory, settings, clock);
    io.Run([&]() { return service->StartAsync({}); });
    ASSERT_TRUE(WaitUntil([&] { return service->ExecuteTask().IsDone(); }));
    EXPECT_FALSE(service->Failed());
    EXPECT_EQ(state->Snapshot().Phase, UpdateCheckPhase::NotRunning);
    EXPECT_EQ(state->Current().first, pb::UPDATE_CHECK_RESULT_NOT_CONFIGURED);
    EXPECT_EQ(state->Current().second, std::nullopt);
    ASSERT_EQ(loggers.log->Lines().size(), 1u);
    EXPECT_TRUE(loggers.log->Lines()[0].starts_with(c.line)) << loggers.log->Lines()[0];
  }
  // The test binary doesn't run from the installed bundle.
  EXPECT_FALSE(UpdateService::RunsFromTheInstalledBundle());
  EXPECT_EQ(UpdateService::ProductName(), "tovan-remote-agent-mac");
}

}  // namespace
}  // namespace trd::daemon::update
