#include "agent/capture/video_pipeline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/capture/testing/capture_fakes.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_health_state.h"
#include "base/serial_queue.h"

namespace trd::agent::capture {
namespace {

using shared::EncoderSettings;
using shared::HelperFault;
using std::chrono::nanoseconds;
using namespace testing;

class VideoPipelineTest : public ::testing::Test {
 protected:
  VideoPipelineTest()
      : source_(std::make_shared<FakeFrameSource>()),
        posting_(std::make_shared<RecordingPosting>()),
        health_(std::make_shared<shared::HelperHealthState>()),
        queue_(std::make_shared<ManualWorkQueue>()),
        teardown_(std::make_shared<ManualWorkQueue>()),
        scheduler_(std::make_shared<shared::ManualDeadlineScheduler>(
            shared::UptimeInstant(std::chrono::nanoseconds(1'000'000'000)))) {
    pipeline_ = VideoPipeline::Make(source_, factory_.maker(), posting_, health_, queue_, teardown_,
                                    scheduler_, log_.log());
  }

  void Start(EncoderSettings settings = {4'000'000, 30}) {
    pipeline_->start(settings);
    queue_->drain();
  }
  void Frame(int width = 1280, int height = 720) {
    time_ += 33'333;
    source_->deliver(width, height, time_);
    queue_->drain();
  }
  void Advance(std::chrono::nanoseconds by) { scheduler_->advance(by); }

  FakeEncoderFactory factory_;
  TestLog log_;
  std::shared_ptr<FakeFrameSource> source_;
  std::shared_ptr<RecordingPosting> posting_;
  std::shared_ptr<shared::HelperHealthState> health_;
  std::shared_ptr<ManualWorkQueue> queue_;
  std::shared_ptr<ManualWorkQueue> teardown_;
  std::shared_ptr<shared::ManualDeadlineScheduler> scheduler_;
  std::shared_ptr<VideoPipeline> pipeline_;
  uint64_t time_ = 5'000'000;
};

TEST_F(VideoPipelineTest, PostsTheFormatThenAKeyFrameAndForcesKeyFramesOnRequest) {
  Start();
  EXPECT_EQ(source_->startRates, std::vector<int64_t>{30});
  Frame();
  Frame();
  pipeline_->requestKeyframe();
  Frame();
  Frame();
  auto messages = posting_->messages();
  ASSERT_EQ(messages.size(), 5u);
  ASSERT_TRUE(messages[0].as<shared::HelperMessage::VideoFormat>());
  EXPECT_EQ(*messages[0].as<shared::HelperMessage::VideoFormat>(),
            (shared::HelperMessage::VideoFormat{1280, 720}));
  auto frames = posting_->frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_FALSE(frames[1].keyframe);
  EXPECT_TRUE(frames[2].keyframe);
  EXPECT_FALSE(frames[3].keyframe);
  // The hardware kind came first and serves the whole run.
  ASSERT_EQ(factory_.made().size(), 1u);
  EXPECT_EQ(factory_.last()->configuration.kind, EncoderKind::hardware);
  EXPECT_EQ(log_.count("Video started at 4000000 bit/s, 30 fps."), 1);
}

TEST_F(VideoPipelineTest, SettingsMoveTheRatesOfTheLiveEncoderAndTheSource) {
  Start();
  Frame();
  pipeline_->apply({2'000'000, 15});
  queue_->drain();
  EXPECT_EQ(source_->rates, std::vector<int64_t>{15});
  Frame();
  ASSERT_EQ(factory_.made().size(), 1u);  // no new stream
  EXPECT_EQ(factory_.last()->bitrates, std::vector<uint32_t>{2'000'000});
  EXPECT_EQ(factory_.last()->frameRates, std::vector<uint32_t>{15});
  EXPECT_FALSE(posting_->frames().back().keyframe);
  // A start while on is only new settings: no new run, no line.
  Start({3'000'000, 15});
  Frame();
  EXPECT_EQ(factory_.made().size(), 1u);
  EXPECT_EQ(log_.count("Video started"), 1);
  EXPECT_EQ(source_->starts, 1);
}

TEST_F(VideoPipelineTest, AnEncoderThatRefusesNewRatesIsReplaced) {
  factory_.configure = [](FakeEncoder& e) { e.acceptRates = false; };
  Start();
  Frame();
  pipeline_->apply({2'000'000, 30});
  queue_->drain();
  Frame();
  ASSERT_EQ(factory_.made().size(), 2u);
  EXPECT_EQ(factory_.made()[0]->invalidations, 0);
  teardown_->drain();
  EXPECT_EQ(factory_.made()[0]->invalidations, 1);
  EXPECT_EQ(factory_.made()[1]->configuration.bitrateBps, 2'000'000u);
  EXPECT_TRUE(posting_->frames().back().keyframe);
}

TEST_F(VideoPipelineTest, HardwareFailureFallsBackToSoftwareWithOneWarning) {
  factory_.failing = {EncoderKind::hardware};
  Start();
  Frame();
  Frame();
  ASSERT_EQ(factory_.made().size(), 1u);
  EXPECT_EQ(factory_.last()->configuration.kind, EncoderKind::software);
  EXPECT_EQ(factory_.attempts, 2);  // hardware once, then software only
  EXPECT_EQ(log_.count("No hardware encoder for 1280x720: VideoToolboxError(operation: "
                       "\"VTCompressionSessionCreate\", "
                       "status: -3)."),
            1);
  EXPECT_EQ(posting_->frames().size(), 2u);
  EXPECT_TRUE(health_->faults().empty());
  // A new start tries the hardware kind again.
  pipeline_->stop();
  queue_->drain();
  Start();
  Frame();
  EXPECT_EQ(factory_.attempts, 4);
}

TEST_F(VideoPipelineTest,
       NoWorkingEncoderIsRetriedWithBackOffThenReportedOnceAndClearedByAGoodOutput) {
  factory_.failing = {EncoderKind::hardware, EncoderKind::software};
  Start();
  Frame();  // t=0: hardware and software fail
  EXPECT_EQ(factory_.attempts, 2);
  Frame();  // before 0.1 s: not retried
  EXPECT_EQ(factory_.attempts, 2);
  Advance(std::chrono::milliseconds(100));
  Frame();
  EXPECT_EQ(factory_.attempts, 3);  // software only from now on
  for (int i = 0; i < 60; ++i) {
    Advance(std::chrono::milliseconds(100));
    Frame();
  }
  EXPECT_EQ(health_->faults(), std::vector<HelperFault>{HelperFault::noH264Encoder});
  EXPECT_EQ(log_.count("No H.264 encoder works."), 1);
  // One warning per failure run: the hardware failure took it.
  EXPECT_EQ(log_.count("No hardware encoder for"), 1);
  EXPECT_EQ(log_.count("No software encoder for"), 0);
  const int attempts = factory_.attempts;
  EXPECT_LE(attempts, 3 + 4 + 6);  // waits of 0.1 .. 1 s over 6 s
  factory_.failing.clear();
  Advance(std::chrono::seconds(1));
  Frame();
  EXPECT_TRUE(health_->faults().empty());
  EXPECT_EQ(posting_->frames().size(), 1u);
}

TEST_F(VideoPipelineTest, ASizeChangeGivesANewEncoderFormatAndKeyFrame) {
  Start();
  Frame(1280, 720);
  Frame(1280, 720);
  Frame(1921, 1081);  // encodable at 1920x1080
  auto formats = posting_->formats();
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[1], (shared::HelperMessage::VideoFormat{1920, 1080}));
  ASSERT_EQ(factory_.made().size(), 2u);
  EXPECT_EQ(factory_.last()->configuration.width, 1920);
  EXPECT_TRUE(posting_->frames().back().keyframe);
  Frame(1, 720);
  Frame(1, 720);
  EXPECT_EQ(log_.count("Frames of 1x720 cannot be encoded; they are dropped."), 1);
}

TEST_F(VideoPipelineTest, ARefusedFrameDropsPredictedFramesUntilAKeyFrameIsPosted) {
  Start();
  Frame();
  posting_->refuse(true);
  Frame();  // refused: counted, key frame wanted
  posting_->refuse(false);
  Frame();  // forced key frame
  Frame();
  auto frames = posting_->frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_TRUE(frames[1].keyframe);
  EXPECT_FALSE(frames[2].keyframe);
  pipeline_->stop();
  queue_->drain();
  EXPECT_EQ(log_.count("Video stopped: 3 frames sent, 1 dropped."), 1);
}

TEST_F(VideoPipelineTest, EmptyOutputsAskForAKeyFrameAndAStalledEncoderIsReplaced) {
  factory_.configure = [](FakeEncoder& e) { e.emptyOutputs = true; };
  Start();
  Frame();
  Frame();
  EXPECT_TRUE(posting_->frames().empty());
  EXPECT_TRUE(factory_.last()->forced[1]);  // the empty output asked for a key frame
  factory_.configure = [](FakeEncoder& e) { e.silent = true; };
  // The silent encoder comes after a stop and start.
  pipeline_->stop();
  queue_->drain();
  Start();
  Frame();
  Advance(std::chrono::milliseconds(1900));
  Frame();
  EXPECT_EQ(factory_.made().size(), 2u);
  Advance(std::chrono::milliseconds(200));
  factory_.configure = nullptr;
  Frame();  // 2.1 s without a NAL unit: replaced by a software encoder
  EXPECT_EQ(log_.count("The hardware encoder produced no NAL unit for 2.0 seconds."), 1);
  ASSERT_EQ(factory_.made().size(), 3u);
  EXPECT_EQ(factory_.last()->configuration.kind, EncoderKind::software);
  EXPECT_EQ(posting_->frames().size(), 1u);
}

TEST_F(VideoPipelineTest, CaptureTimesStrictlyIncreaseAcrossRunsAndLateOutputsAreIgnored) {
  factory_.configure = [](FakeEncoder& e) { e.silent = true; };
  Start();
  source_->deliver(1280, 720, 1000);
  source_->deliver(1280, 720, 1000);
  source_->deliver(1280, 720, 900);
  queue_->drain();
  EXPECT_EQ(factory_.last()->captureTimes, (std::vector<uint64_t>{1000, 1001, 1002}));
  pipeline_->stop();
  queue_->drain();
  Start();
  source_->deliver(1280, 720, 500);
  queue_->drain();
  EXPECT_EQ(factory_.last()->captureTimes, std::vector<uint64_t>{1003});
}

TEST_F(VideoPipelineTest, StopWhileOffStillRunsTheCompletionAndASourceEndStopsFrames) {
  bool ran = false;
  pipeline_->stop([&] { ran = true; });
  queue_->drain();
  EXPECT_TRUE(ran);
  EXPECT_EQ(log_.count("Video stopped"), 0);
  Start();
  Frame();
  source_->end(std::nullopt);
  queue_->drain();
  EXPECT_EQ(log_.count("The capture ended (no error); no frames until video is started again."), 1);
  EXPECT_EQ(source_->starts, 1);
  pipeline_->stop();
  queue_->drain();
  Start();
  EXPECT_EQ(source_->starts, 2);
}

TEST_F(VideoPipelineTest, ASourceStartThatFinishesAfterARestartIsStoppedAndANewOneStarts) {
  source_->holdStarts = true;
  Start();
  pipeline_->stop();
  queue_->drain();
  Start();
  EXPECT_EQ(source_->starts, 1);
  source_->completeStart();
  queue_->drain();
  EXPECT_EQ(source_->stops, 1);
  EXPECT_EQ(source_->starts, 2);
}

// The pipeline is often let go of by the completion of its last stop, which
// runs on its own queue: ending that queue must not take the process down.
TEST(VideoPipelineOnItsQueue, ThePipelineMayBeReleasedFromItsOwnQueue) {
  TestLog log;
  std::mutex m;
  std::condition_variable cv;
  bool open = false, stopped = false;
  {
    auto videoQueue = std::make_shared<base::SerialQueue>("video-test");
    auto teardown = std::make_shared<base::SerialQueue>("teardown-test");
    FakeEncoderFactory factory;
    auto pipeline = VideoPipeline::Make(
        std::make_shared<FakeFrameSource>(), factory.maker(), std::make_shared<RecordingPosting>(),
        std::make_shared<shared::HelperHealthState>(), std::make_shared<QueueWork>(videoQueue),
        std::make_shared<QueueWork>(teardown),
        std::make_shared<shared::UptimeDeadlineScheduler>(videoQueue), log.log());
    // Holds the queue until every reference but the stop's own is gone.
    videoQueue->Post([&] {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return open; });
    });
    pipeline->stop([&] {
      std::lock_guard lock(m);
      stopped = true;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  open = true;
  cv.notify_all();
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return stopped; }));
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the queue's own end
}

}  // namespace
}  // namespace trd::agent::capture
