#include "agent/capture/capture_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "agent/capture/testing/capture_fakes.h"
#include "agent/shared/helper_health_state.h"
#include "base/test_wait.h"

namespace trd::agent::capture {
namespace {

using namespace std::chrono_literals;
using base::testing::WaitUntil;
using shared::CaptureGrants;
using shared::HelperFault;
using shared::RemoteDesktopConsent;
using std::chrono::nanoseconds;

// An inner source whose starts the test completes; safe across threads.
class InnerSource final : public FrameSource {
 public:
  void start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) override {
    std::lock_guard lock(mutex_);
    ++starts_;
    rate_ = frameRate;
    onFrame_ = std::move(onFrame);
    onStop_ = std::move(onStop);
    if (failWith) {
      auto e = *failWith;
      mutex_.unlock();
      done(e);
      mutex_.lock();
      return;
    }
    if (hold) {
      held_ = std::move(done);
      return;
    }
    mutex_.unlock();
    done({});
    mutex_.lock();
  }
  void setFrameRate(int64_t frameRate) override {
    std::lock_guard lock(mutex_);
    rate_ = frameRate;
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    ++stops_;
  }
  void frame() {
    OnFrame f;
    {
      std::lock_guard lock(mutex_);
      f = onFrame_;
    }
    if (f) f(CapturedFrame{std::make_shared<platform::screen::PixelBuffer>(4, 4), 1});
  }
  void systemStop(std::optional<std::error_code> e) {
    OnStop s;
    {
      std::lock_guard lock(mutex_);
      s = onStop_;
    }
    if (s) s(e);
  }
  void completeHeld(std::error_code e = {}) {
    Completion done;
    {
      std::lock_guard lock(mutex_);
      done = std::move(held_);
      held_ = nullptr;
    }
    if (done) done(e);
  }
  int starts() {
    std::lock_guard lock(mutex_);
    return starts_;
  }
  int stops() {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_ != nullptr;
  }
  std::atomic<bool> hold{false};
  std::optional<std::error_code> failWith;

 private:
  std::mutex mutex_;
  int starts_ = 0, stops_ = 0;
  int64_t rate_ = 0;
  OnFrame onFrame_;
  OnStop onStop_;
  Completion held_;
};

class CaptureGateTest : public ::testing::Test {
 protected:
  CaptureGateTest() {
    gate_ = CaptureGate::Make(
        inner_,
        [this] {
          std::lock_guard lock(grantsMutex_);
          return grants_;
        },
        health_, scheduler_, log_.log(), [this] { ++userStops_; });
  }
  void SetGrants(CaptureGrants grants) {
    std::lock_guard lock(grantsMutex_);
    grants_ = grants;
  }
  void Start() {
    gate_->start(
        30, [this](CapturedFrame) { ++frames_; }, nullptr, nullptr);
  }
  // Advances the clock in small steps, giving the lane time to run.
  void Advance(std::chrono::nanoseconds by,
               std::chrono::nanoseconds step = std::chrono::milliseconds(100)) {
    for (std::chrono::nanoseconds done{}; done < by; done = done + step) {
      scheduler_->advance(step);
      std::this_thread::sleep_for(2ms);
    }
  }

  testing::TestLog log_;
  std::shared_ptr<InnerSource> inner_ = std::make_shared<InnerSource>();
  std::shared_ptr<shared::HelperHealthState> health_ =
      std::make_shared<shared::HelperHealthState>();
  std::shared_ptr<shared::ManualDeadlineScheduler> scheduler_ =
      std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(1'000'000'000)));
  std::mutex grantsMutex_;
  CaptureGrants grants_{true, true, RemoteDesktopConsent::unknown};
  std::shared_ptr<CaptureGate> gate_;
  std::atomic<int> frames_{0};
  std::atomic<int> userStops_{0};
};

TEST_F(CaptureGateTest, RunsCaptureOnlyWhileTheGrantsAllowItAndReportsEachMissingGrant) {
  SetGrants({false, false, RemoteDesktopConsent::unknown});
  gate_->watch();
  Start();
  // The report ends with the log lines, after the faults.
  ASSERT_TRUE(
      WaitUntil([&] { return log_.count("Accessibility is off: input is not delivered.") == 1; }));
  EXPECT_EQ(inner_->starts(), 0);
  EXPECT_EQ(health_->faults(), (std::vector<HelperFault>{HelperFault::screenRecordingDenied,
                                                         HelperFault::accessibilityDenied}));
  EXPECT_EQ(log_.count("Screen Recording is off: nothing is captured."), 1);
  EXPECT_EQ(log_.count("Accessibility is off: input is not delivered."), 1);

  SetGrants({true, false, RemoteDesktopConsent::unknown});
  Advance(std::chrono::seconds(1));  // the poll notices
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 1; }));
  EXPECT_EQ(log_.count("Screen Recording is on."), 1);
  EXPECT_EQ(health_->faults(), std::vector<HelperFault>{HelperFault::accessibilityDenied});
  inner_->frame();
  EXPECT_EQ(frames_, 1);

  // The grant is taken away: the source stops, and comes back by itself.
  SetGrants({false, false, RemoteDesktopConsent::unknown});
  gate_->grantsChanged();
  ASSERT_TRUE(WaitUntil([&] { return inner_->stops() == 1; }));
  EXPECT_EQ(log_.count("Capture stopped: a grant it needs was taken away."), 1);
  SetGrants({true, true, RemoteDesktopConsent::denied});
  gate_->grantsChanged();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(inner_->starts(), 1) << "a denied consent keeps capture off";
  SetGrants({true, true, RemoteDesktopConsent::granted});
  gate_->grantsChanged();
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 2; }));
  EXPECT_TRUE(health_->faults().empty());
}

TEST_F(CaptureGateTest, RetriesFailuresWithGrowingWaitsAndRaisesTheFaultAfterFiveSeconds) {
  inner_->failWith = make_error_code(ScreenStreamError::noMainDisplay);
  gate_->watch();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 1; }));
  EXPECT_TRUE(WaitUntil(
      [&] { return log_.count("Capture did not start: ScreenStreamError 2; retrying.") == 1; }));
  Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 2; }));
  Advance(std::chrono::milliseconds(100));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(inner_->starts(), 2) << "the second wait is 0.2 s";
  Advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 3; }));
  Advance(std::chrono::seconds(7));  // a failure 5 s or more after the first
  ASSERT_TRUE(WaitUntil([&] { return !health_->faults().empty(); }));
  EXPECT_EQ(health_->faults(), std::vector<HelperFault>{HelperFault::captureUnavailable});
  EXPECT_EQ(log_.count("Capture keeps failing: ScreenStreamError 2."), 1);
  EXPECT_EQ(log_.count("retrying."), 1) << "one warning per run";

  inner_->failWith.reset();
  Advance(std::chrono::seconds(1));
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() >= 9; }));
  inner_->frame();
  EXPECT_TRUE(health_->faults().empty());
  EXPECT_EQ(log_.count("Capture is available again."), 1);
}

TEST_F(CaptureGateTest, AHungStartTimesOutAndNoNewStartComesUntilItReturns) {
  inner_->hold = true;
  gate_->watch();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return inner_->held(); }));
  Advance(std::chrono::seconds(5));
  ASSERT_TRUE(WaitUntil([&] { return !health_->faults().empty(); }));
  EXPECT_EQ(health_->faults(), std::vector<HelperFault>{HelperFault::captureUnavailable});
  EXPECT_EQ(log_.count("Capture did not start: CaptureGateError 1; retrying."), 1);
  Advance(std::chrono::seconds(3));
  EXPECT_EQ(inner_->starts(), 1);
  inner_->hold = false;
  inner_->completeHeld();
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 2; }));
  EXPECT_GE(inner_->stops(), 1) << "the hung start's source was stopped";
}

TEST_F(CaptureGateTest, StopSharingEndsCaptureWithoutRetry) {
  gate_->watch();
  Start();
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 1; }));
  std::this_thread::sleep_for(20ms);
  inner_->systemStop(make_error_code(ScreenStreamError::stoppedByUser));
  EXPECT_EQ(userStops_, 1);
  EXPECT_EQ(
      log_.count("Stop Sharing was chosen in the system's screen-sharing menu; the sessions end."),
      1);
  Advance(std::chrono::seconds(2));
  EXPECT_EQ(inner_->starts(), 1);
}

TEST_F(CaptureGateTest, TheMostRecentClientOwnsTheCapture) {
  gate_->watch();
  auto first = gate_->client();
  auto second = gate_->client();
  first->stop();
  EXPECT_EQ(
      log_.count("A stop from an earlier capture client was ignored: a later one has started."), 1);
  second->start(30, nullptr, nullptr, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 1; }));
  first->start(30, nullptr, nullptr, nullptr);
  EXPECT_EQ(
      log_.count("A start from an earlier capture client was ignored: a later one has started."),
      1);
  first->stop();
  EXPECT_EQ(log_.count("A stop from an earlier capture client was ignored"), 2);
  second->stop();
  ASSERT_TRUE(WaitUntil([&] { return inner_->stops() == 1; }));
  first->start(30, nullptr, nullptr, nullptr);
  EXPECT_EQ(log_.count("A start from an earlier capture client was ignored"), 2)
      << "the owner stays client 2";
  gate_->client()->start(30, nullptr, nullptr, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return inner_->starts() == 2; }));
}

}  // namespace
}  // namespace trd::agent::capture
