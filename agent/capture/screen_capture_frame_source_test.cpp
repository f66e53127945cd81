#include "agent/capture/screen_capture_frame_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <thread>

#include "agent/capture/testing/capture_fakes.h"
#include "base/test_wait.h"
#include "ipc/shared_limits.h"

namespace trd::agent::capture {
namespace {

using shared::PixelSize;
using std::chrono::nanoseconds;

class FakeRunning final : public RunningScreenStream {
 public:
  void update(const StreamSettings& settings) override { updates.push_back(settings); }
  void stop() override { ++stops; }
  std::vector<StreamSettings> updates;
  int stops = 0;
};

class FakeStreaming final : public ScreenStreaming {
 public:
  void mainDisplayPixelSize(std::function<void(Outcome<PixelSize>)> done) override {
    PixelSize read;
    {
      std::unique_lock lock(mutex);
      ++sizeReads;
      readsChanged.notify_all();
      released.wait(lock, [&] { return !blockReads; });
      read = size;
    }
    if (sizeError) return done(*sizeError);
    done(read);
  }
  void release() {
    std::lock_guard lock(mutex);
    blockReads = false;
    released.notify_all();
  }
  bool waitForReads(int n) {
    std::unique_lock lock(mutex);
    return readsChanged.wait_for(lock, std::chrono::seconds(5), [&] { return sizeReads >= n; });
  }
  std::mutex mutex;
  std::condition_variable released, readsChanged;
  bool blockReads = false;
  void start(const StreamSettings& settings, StreamEvents e,
             std::function<void(Outcome<std::shared_ptr<RunningScreenStream>>)> done) override {
    started.push_back(settings);
    events = std::move(e);
    running = std::make_shared<FakeRunning>();
    if (hold) {
      held = std::move(done);
    } else {
      done(std::shared_ptr<RunningScreenStream>(running));
    }
  }
  void completeStart() {
    auto done = std::move(held);
    held = nullptr;
    done(std::shared_ptr<RunningScreenStream>(running));
  }
  void picture(uint64_t micros) {
    events.sample(
        StreamSample{CapturedFrame{std::make_shared<platform::screen::PixelBuffer>(8, 8), micros}});
  }

  PixelSize size{3024, 1964};
  std::optional<std::error_code> sizeError;
  int sizeReads = 0;
  bool hold = false;
  std::vector<StreamSettings> started;
  StreamEvents events;
  std::shared_ptr<FakeRunning> running;
  std::function<void(Outcome<std::shared_ptr<RunningScreenStream>>)> held;
};

class FakePower final : public PowerAsserting {
 public:
  void acquire() override { ++acquires; }
  void release() override { ++releases; }
  int acquires = 0, releases = 0;
};

class FrameSourceTest : public ::testing::Test {
 protected:
  FrameSourceTest() {
    source_ = ScreenCaptureFrameSource::Make(
        streaming_, power_, scheduler_, shared::StaticFrameRepeat(ipc::CaptureLimits::frameWait),
        log_.log());
  }
  void Start(int64_t rate = 30) {
    source_->start(
        rate, [this](CapturedFrame f) { frames_.push_back(f); },
        [this](std::optional<std::error_code> e) { stops_.push_back(e); },
        [this](std::error_code e) { result_ = e; });
  }
  uint64_t NowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               scheduler_->now().time_since_epoch())
        .count();
  }

  testing::TestLog log_;
  std::shared_ptr<FakeStreaming> streaming_ = std::make_shared<FakeStreaming>();
  std::shared_ptr<FakePower> power_ = std::make_shared<FakePower>();
  std::shared_ptr<shared::ManualDeadlineScheduler> scheduler_ =
      std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(10'000'000'000)));
  std::shared_ptr<ScreenCaptureFrameSource> source_;
  std::vector<CapturedFrame> frames_;
  std::vector<std::optional<std::error_code>> stops_;
  std::optional<std::error_code> result_;
};

TEST_F(FrameSourceTest, StartsAtTheStreamedSizeHoldsTheAssertionAndStops) {
  Start(75);
  ASSERT_EQ(result_, std::error_code());
  ASSERT_EQ(streaming_->started.size(), 1u);
  EXPECT_EQ(streaming_->started[0], (StreamSettings{{1920, 1246}, 60}));  // rate clamped to 60
  EXPECT_EQ(log_.count("Capture started at 1920x1246, 60 fps."), 1);
  EXPECT_EQ(power_->acquires, 1);
  source_->setFrameRate(0);
  ASSERT_EQ(streaming_->running->updates.size(), 1u);
  EXPECT_EQ(streaming_->running->updates[0].frameRate, 1);
  source_->setFrameRate(1);  // unchanged: no call
  EXPECT_EQ(streaming_->running->updates.size(), 1u);
  source_->stop();
  source_->stop();
  EXPECT_EQ(power_->releases, 1);
  EXPECT_EQ(streaming_->running->stops, 1);
  EXPECT_EQ(log_.count("Capture stopped."), 1);
  EXPECT_TRUE(stops_.empty());
}

TEST_F(FrameSourceTest, RepeatsTheLastPictureOfAStaticScreen) {
  Start();
  scheduler_->advance(std::chrono::milliseconds(200));
  EXPECT_TRUE(frames_.empty()) << "nothing to repeat before the first picture";
  streaming_->picture(777);
  ASSERT_EQ(frames_.size(), 1u);
  EXPECT_EQ(frames_[0].hostTimeMicros, 777u);
  scheduler_->advance(std::chrono::milliseconds(150));
  EXPECT_EQ(frames_.size(), 1u);
  scheduler_->advance(std::chrono::milliseconds(50));  // 0.2 s after the picture
  ASSERT_EQ(frames_.size(), 2u);
  EXPECT_EQ(frames_[1].hostTimeMicros, NowMicros());
  EXPECT_EQ(frames_[1].pixelBuffer, frames_[0].pixelBuffer);
  scheduler_->advance(std::chrono::milliseconds(200));
  EXPECT_EQ(frames_.size(), 3u);
  streaming_->picture(999);
  scheduler_->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(frames_.size(), 4u);  // the new picture, no repeat yet
}

TEST_F(FrameSourceTest, RepeatsNeverComeFasterThanTheFrameRate) {
  Start(2);
  streaming_->picture(1);
  scheduler_->advance(std::chrono::milliseconds(400));
  EXPECT_EQ(frames_.size(), 1u);
  scheduler_->advance(std::chrono::milliseconds(100));
  EXPECT_EQ(frames_.size(), 2u);
  scheduler_->advance(std::chrono::milliseconds(499));
  EXPECT_EQ(frames_.size(), 2u);
  scheduler_->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(frames_.size(), 3u);
}

TEST_F(FrameSourceTest, StopDuringTheStartFailsItAndTakesNoAssertion) {
  streaming_->hold = true;
  Start();
  source_->stop();
  streaming_->completeStart();
  EXPECT_EQ(result_, make_error_code(ScreenCaptureError::stoppedWhileStarting));
  EXPECT_EQ(streaming_->running->stops, 1);
  EXPECT_EQ(power_->acquires, 0);
}

TEST_F(FrameSourceTest, SystemStopsDuringAndAfterTheStartReachOnStopOnce) {
  streaming_->hold = true;
  Start();
  const std::error_code first = make_error_code(ScreenStreamError::stoppedByUser);
  streaming_->events.failure(first);
  streaming_->events.failure(make_error_code(ScreenStreamError::noMainDisplay));
  streaming_->completeStart();
  EXPECT_EQ(result_, std::error_code());
  ASSERT_EQ(stops_.size(), 1u);
  EXPECT_EQ(stops_[0], first);
  EXPECT_EQ(log_.count("Capture stopped by the system as it started: ScreenStreamError 3."), 1);
  EXPECT_EQ(power_->acquires, 0);

  streaming_->hold = false;
  Start();
  streaming_->events.failure(make_error_code(ScreenStreamError::noMainDisplay));
  ASSERT_EQ(stops_.size(), 2u);
  EXPECT_EQ(power_->acquires, 1);
  EXPECT_EQ(power_->releases, 1);
  EXPECT_EQ(log_.count("Capture stopped by the system: ScreenStreamError 2."), 1);
  streaming_->picture(5);  // of the ended run
  EXPECT_TRUE(frames_.empty());
}

TEST_F(FrameSourceTest, DisplayReportsDuringACheckFoldIntoOneMoreCheck) {
  streaming_->size = {1280, 720};
  Start();
  ASSERT_EQ(streaming_->sizeReads, 1);
  streaming_->blockReads = true;
  streaming_->size = {1600, 900};
  streaming_->events.displayChange();
  ASSERT_TRUE(streaming_->waitForReads(2));
  for (int i = 0; i < 5; ++i) streaming_->events.displayChange();
  streaming_->release();
  ASSERT_TRUE(streaming_->waitForReads(3));
  base::testing::WaitUntil([&] { return log_.count("Capture reconfigured to 1600x900.") != 0; });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(streaming_->sizeReads, 3) << "five reports during a check: one more check";
  ASSERT_EQ(streaming_->running->updates.size(), 1u);
  EXPECT_EQ(streaming_->running->updates[0], (StreamSettings{{1600, 900}, 30}));
  EXPECT_EQ(log_.count("Capture reconfigured to 1600x900."), 1);
  // A report of an earlier start changes nothing.
  auto old = streaming_->events;
  source_->stop();
  Start();
  old.displayChange();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(streaming_->sizeReads, 4);  // only the new start's read
}

TEST_F(FrameSourceTest, StartFailsForAnUnusableDisplay) {
  streaming_->size = {1, 900};
  Start();
  EXPECT_EQ(result_, make_error_code(ScreenCaptureError::unusableDisplaySize));
  EXPECT_TRUE(streaming_->started.empty());
}

}  // namespace
}  // namespace trd::agent::capture
