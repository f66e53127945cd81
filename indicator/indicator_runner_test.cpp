// The console-active gate and the connect loop, with a manual clock and
// scripted connection attempts.
#include "indicator/indicator_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <thread>

#include "base/test_wait.h"
#include "indicator/testing/log_lines.h"

namespace trd::indicator {
namespace {

using agent::shared::ManualDeadlineScheduler;
using agent::shared::UptimeInstant;
using testing::LogLines;
using namespace std::chrono_literals;

std::chrono::nanoseconds Ms(int64_t ms) { return std::chrono::milliseconds(ms); }

using base::testing::WaitUntil;

TEST(IndicatorReconnect, RetryPolicy) {
  IndicatorReconnect r;
  // Short attempts back off 0.25, 0.5, 1, 2, 2 s; one that ran resets it.
  EXPECT_EQ(r.after(SessionEnd::noService, Ms(1)), AfterEnd::retry(Ms(250)));
  EXPECT_EQ(r.after(SessionEnd::refused, Ms(1)), AfterEnd::retry(Ms(500)));
  EXPECT_EQ(r.after(SessionEnd::protocolViolation, Ms(1)), AfterEnd::retry(Ms(1000)));
  EXPECT_EQ(r.after(SessionEnd::accessDenied, Ms(1)), AfterEnd::retry(Ms(2000)));
  EXPECT_EQ(r.after(SessionEnd::disconnected, Ms(1999)), AfterEnd::retry(Ms(2000)));
  EXPECT_EQ(r.after(SessionEnd::closed, std::chrono::seconds(600)), AfterEnd::retry(Ms(250)));
  EXPECT_EQ(r.after(SessionEnd::closed, Ms(2000)), AfterEnd::retry(Ms(250)));
  EXPECT_EQ(r.after(SessionEnd::versionMismatch, Ms(1)),
            AfterEnd::exit(HelperExitCode::versionMismatch));
  EXPECT_EQ(r.after(SessionEnd::untrustedServer, Ms(1)),
            AfterEnd::exit(HelperExitCode::untrustedServer));
}

struct GateTest : ::testing::Test {
  std::shared_ptr<ManualDeadlineScheduler> scheduler =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1)));
};

TEST_F(GateTest, WaitUntilActiveHoldsWhileInactiveAndReportsActivations) {
  std::atomic<bool> reading{false};
  std::atomic<int> reads{0};
  auto gate = ActiveGate::make(false, scheduler, [&] {
    ++reads;
    return reading.load();
  });
  auto waited = std::async(std::launch::async, [&] { return gate->waitUntilActive(); });
  // The waiter read the real state, inactive, so it is held until a change.
  ASSERT_TRUE(WaitUntil([&] { return reads.load() > 0; }));
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
  gate->set(true);
  EXPECT_TRUE(waited.get());  // activated since the last look
  reading = true;
  EXPECT_FALSE(gate->waitUntilActive());  // still active: nothing new to report
  EXPECT_EQ(reads.load(), 2);
}

TEST_F(GateTest, TimedWaitsEndByTimeOrActivation) {
  auto gate = ActiveGate::make(true, scheduler);
  EXPECT_FALSE(gate->waitUntilActive());  // active from the start: no activation
  gate->set(true);                        // already active: none either
  EXPECT_FALSE(gate->waitUntilActive());

  // A wait runs out.
  auto timed = std::async(std::launch::async, [&] { return gate->wait(std::chrono::seconds(2)); });
  ASSERT_TRUE(WaitUntil([&] { return scheduler->pendingCount() > 0; }));
  scheduler->advance(std::chrono::seconds(2));
  EXPECT_FALSE(timed.get());

  // A new activation ends a wait at once; its expiry later leaves nothing behind.
  gate->set(false);
  auto woken = std::async(std::launch::async, [&] { return gate->wait(std::chrono::seconds(2)); });
  ASSERT_TRUE(WaitUntil([&] { return scheduler->pendingCount() > 0; }));
  gate->set(true);
  EXPECT_TRUE(woken.get());
  scheduler->advance(std::chrono::seconds(2));  // the expiry after its wait ended
  EXPECT_TRUE(gate->waitUntilActive());
  auto next = std::async(std::launch::async, [&] { return gate->wait(std::chrono::seconds(1)); });
  ASSERT_TRUE(WaitUntil([&] { return scheduler->pendingCount() > 0; }));
  scheduler->advance(std::chrono::seconds(1));
  EXPECT_FALSE(next.get());
}

// A connect loop whose attempts, clock and retry waits are the test's.
struct RunnerTest : ::testing::Test {
  IndicatorConnection::Opened Next() {
    std::lock_guard g(lock);
    ++attempts;
    clock = clock + (lasts.empty() ? Ms(10) : lasts.front());
    if (!lasts.empty()) lasts.pop_front();
    SessionEnd end = ends.empty() ? SessionEnd::versionMismatch : ends.front();
    if (!ends.empty()) ends.pop_front();
    return {nullptr, end};
  }
  HelperExitCode Run() {
    IndicatorRunner runner([this] { return Next(); }, gate, lines.log(),
                           [this](std::chrono::nanoseconds d) {
                             waits.push_back(d);
                             if (onWait) onWait();
                             return false;
                           },
                           [this] {
                             std::lock_guard g(lock);
                             return clock;
                           });
    return runner.run([](const std::shared_ptr<IndicatorSession>&) {},
                      [](const IndicatorStatus&) {}, [](const std::string&) {});
  }

  std::mutex lock;
  std::deque<SessionEnd> ends;
  std::deque<std::chrono::nanoseconds> lasts;
  std::chrono::nanoseconds clock = std::chrono::seconds(1);
  int attempts = 0;
  std::vector<std::chrono::nanoseconds> waits;
  std::function<void()> onWait;
  LogLines lines;
  std::shared_ptr<ManualDeadlineScheduler> scheduler =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1)));
  std::shared_ptr<ActiveGate> gate = ActiveGate::make(true, scheduler);
};

TEST_F(RunnerTest, ADaemonThatIsDownIsRetriedWithBackOffAndOneLine) {
  ends = {SessionEnd::noService, SessionEnd::noService, SessionEnd::noService,
          SessionEnd::noService, SessionEnd::noService, SessionEnd::versionMismatch};
  EXPECT_EQ(Run(), HelperExitCode::versionMismatch);
  EXPECT_EQ(attempts, 6);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{Ms(250), Ms(500), Ms(1000), Ms(2000),
                                                          Ms(2000)}));
  EXPECT_EQ(lines.texts(),
            (std::vector<std::string>{"Connection ended (noService); trying again.",
                                      "Can't speak to this daemon (versionMismatch): exiting."}));
  EXPECT_EQ(lines.lines()[1].level, IndicatorLog::Level::warning);
}

TEST_F(RunnerTest, AnUntrustedServerExitsWithThree) {
  ends = {SessionEnd::untrustedServer};
  EXPECT_EQ(Run(), HelperExitCode::untrustedServer);
  EXPECT_EQ(lines.texts(),
            std::vector<std::string>{"Can't speak to this daemon (untrustedServer): exiting."});
}

TEST_F(RunnerTest, AnAttemptThatRanAndANewActivationResetTheBackOff) {
  ends = {SessionEnd::refused, SessionEnd::refused, SessionEnd::closed,
          SessionEnd::refused, SessionEnd::refused, SessionEnd::refused};
  lasts = {Ms(10), Ms(10), std::chrono::seconds(600), Ms(10), Ms(10), Ms(10)};
  // After the fifth attempt the console goes to another session and comes back.
  onWait = [this] {
    if (waits.size() == 5) {
      gate->set(false);
      gate->set(true);
    }
  };
  EXPECT_EQ(Run(), HelperExitCode::versionMismatch);
  EXPECT_EQ(waits, (std::vector<std::chrono::nanoseconds>{Ms(250), Ms(500), Ms(250), Ms(500),
                                                          Ms(1000), Ms(250)}));
}

TEST_F(RunnerTest, TheLoopWaitsAtTheGateWhileTheSessionIsInactive) {
  std::atomic<int> reads{0};
  gate = ActiveGate::make(false, scheduler, [&] {
    ++reads;
    return false;
  });
  ends = {SessionEnd::untrustedServer};
  auto code = std::async(std::launch::async, [this] { return Run(); });
  // The loop read the session as inactive: it is held at the gate, and no
  // attempt is made until the session becomes active.
  ASSERT_TRUE(WaitUntil([&] { return reads.load() > 0; }));
  {
    std::lock_guard g(lock);
    EXPECT_EQ(attempts, 0);
  }
  gate->set(true);
  EXPECT_EQ(code.get(), HelperExitCode::untrustedServer);
  EXPECT_EQ(attempts, 1);
}

}  // namespace
}  // namespace trd::indicator
