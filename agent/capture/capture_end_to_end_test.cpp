// The capture chain on a private X server: the X11 display stream, the
// screen-capture frame source, the video pipeline and the libx264 encoder,
// with what they post decoded by ffmpeg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/capture/capture_gate.h"
#include "agent/capture/capture_permissions.h"
#include "agent/capture/display_stream.h"
#include "agent/capture/screen_capture_frame_source.h"
#include "agent/capture/system_power_assertion.h"
#include "agent/capture/testing/capture_fakes.h"
#include "agent/capture/video_pipeline.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/shared/h264.h"
#include "agent/shared/helper_health_state.h"
#include "base/test_wait.h"
#include "ipc/shared_limits.h"
#include "platform/encoder/compression_session.h"
#include "platform/grants/grant_store.h"
#include "platform/power/power_assertions.h"
#include "platform/screen/nv12_converter.h"
#include "platform/screen/testing/simd_target.h"
#include "platform/screen/testing/xvfb.h"
#include "platform/screen/x11_screen_capture.h"

namespace trd::agent::capture {
namespace {

using namespace std::chrono_literals;
using shared::HelperMessage;
using testing::RecordingPosting;
using testing::TestLog;

// TRD_TEST_SIMD=baseline runs the whole chain on the portable conversion kernel.
const bool kBaselineSimd = platform::screen::testing::ApplySimdTargetFromEnvironment();

// A display stream whose start returns late, as under a loaded machine: the
// stream's first pictures come while the frame source is still starting.
class SlowToStart final : public ScreenStreaming {
 public:
  SlowToStart(std::shared_ptr<ScreenStreaming> inner, std::chrono::milliseconds delay)
      : inner_(std::move(inner)), delay_(delay) {}
  void mainDisplayPixelSize(std::function<void(Outcome<shared::PixelSize>)> done) override {
    inner_->mainDisplayPixelSize(std::move(done));
  }
  void start(const StreamSettings& settings, StreamEvents events,
             std::function<void(Outcome<std::shared_ptr<RunningScreenStream>>)> done) override {
    inner_->start(settings, std::move(events), [this, done = std::move(done)](auto started) {
      std::this_thread::sleep_for(delay_);
      done(std::move(started));
    });
  }

 private:
  std::shared_ptr<ScreenStreaming> inner_;
  std::chrono::milliseconds delay_;
};

// The frame source as the gate sees it, counting the frames it hands on.
class CountingSource final : public FrameSource {
 public:
  explicit CountingSource(std::shared_ptr<FrameSource> inner) : inner_(std::move(inner)) {}
  void start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) override {
    inner_->start(
        frameRate,
        [this, onFrame = std::move(onFrame)](CapturedFrame frame) {
          ++handedOn_;
          onFrame(std::move(frame));
        },
        std::move(onStop), std::move(done));
  }
  void setFrameRate(int64_t frameRate) override { inner_->setFrameRate(frameRate); }
  void stop() override { inner_->stop(); }
  size_t handedOn() const { return handedOn_; }

 private:
  std::shared_ptr<FrameSource> inner_;
  std::atomic<size_t> handedOn_ = 0;
};

class CaptureEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (kBaselineSimd) {
      ASSERT_EQ(platform::screen::Nv12ConverterTarget(),
                platform::screen::testing::SupportedSimdTargets().back().name);
    }
    server_ = platform::screen::testing::XvfbServer::Start(640, 360);
    ASSERT_NE(server_, nullptr);
    painter_ = std::make_unique<platform::screen::testing::XPainter>(server_->display());
    ASSERT_TRUE(painter_->ok());
    painter_->FillRect(0, 0, 320, 360, 0xff0000);
    painter_->FillRect(320, 0, 320, 360, 0x0000ff);
    painter_->WarpPointer(639, 359);
    char folder[] = "/tmp/trd-capture-e2e-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }

  // With `gated`, the capture gate stands between the pipeline and the
  // frame source, reading the grants from a store in the test's folder; its
  // polls of the grants come when the test moves its clock (`gateClock_`).
  void Build(bool gated = false) {
    captureQueue_ = std::make_shared<base::SerialQueue>("capture");
    auto scheduler = std::make_shared<shared::UptimeDeadlineScheduler>(captureQueue_);
    system_ = std::make_shared<platform::screen::X11ScreenCapture>(server_->display());
    std::shared_ptr<ScreenStreaming> streaming =
        std::make_shared<SystemScreenStream>(system_, captureQueue_, log_.log());
    if (startDelay_.count() > 0) streaming = std::make_shared<SlowToStart>(streaming, startDelay_);
    power_ = std::make_shared<platform::power::RecordingPowerAssertions>();
    source_ = ScreenCaptureFrameSource::Make(
        streaming, std::make_shared<SystemPowerAssertion>(power_, log_.log()), scheduler,
        shared::StaticFrameRepeat(ipc::CaptureLimits::frameWait), log_.log());
    std::shared_ptr<FrameSource> front = source_;
    if (gated) {
      setenv("TRD_GRANTS_DIR", folder_.c_str(), 1);
      auto permissions = std::make_shared<CapturePermissions>(
          std::make_unique<SystemScreenRecordingAuthorizer>(),
          std::make_unique<SystemAccessibilityAuthorizer>(),
          std::make_unique<UnreadableRemoteDesktopConsent>(), nullptr);
      gateClock_ = std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(1)));
      counted_ = std::make_shared<CountingSource>(source_);
      gate_ = CaptureGate::Make(
          counted_, [permissions] { return permissions->read(); }, health_, gateClock_, log_.log(),
          [] {});
      gate_->watch();
      front = gate_;
    }
    posting_ = std::make_shared<RecordingPosting>();
    videoQueue_ = std::make_shared<base::SerialQueue>("video");
    teardownQueue_ = std::make_shared<base::SerialQueue>("video-teardown");
    pipeline_ = VideoPipeline::Make(
        front,
        [this](const EncoderConfiguration& c) { return VideoToolboxEncoder::Make(c, log_.log()); },
        posting_, health_, std::make_shared<QueueWork>(videoQueue_),
        std::make_shared<QueueWork>(teardownQueue_), scheduler, log_.log());
  }

  void TearDown() override {
    if (HasFailure())
      for (const std::string& line : log_.lines()) std::fprintf(stderr, "log: %s\n", line.c_str());
    if (pipeline_) {
      std::mutex m;
      std::condition_variable cv;
      bool stopped = false;
      pipeline_->stop([&] {
        std::lock_guard lock(m);
        stopped = true;
        cv.notify_all();
      });
      std::unique_lock lock(m);
      cv.wait_for(lock, base::testing::kGenerous, [&] { return stopped; });
    }
    pipeline_.reset();
    gate_.reset();
    source_.reset();
    gateClock_.reset();
    std::this_thread::sleep_for(50ms);  // late outputs of the last encoder
    videoQueue_.reset();
    teardownQueue_.reset();
    captureQueue_.reset();
    platform::encoder::hardware::SetAvailable(false);
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }

  // Waits until `done` holds for the posted messages.
  bool WaitFor(const std::function<bool(const std::vector<HelperMessage>&)>& done) {
    return base::testing::WaitUntil([&] { return done(posting_->messages()); },
                                    base::testing::kGenerous, 10ms);
  }

  size_t FrameCount() { return posting_->frames().size(); }

  // Decodes the posted access units with ffmpeg; gives each picture's luma.
  std::vector<std::vector<uint8_t>> Decode(int width, int height,
                                           const std::vector<HelperMessage::VideoFrame>& frames) {
    const std::string stream = folder_ + "/stream.h264";
    const std::string luma = folder_ + "/luma.raw";
    {
      std::ofstream out(stream, std::ios::binary);
      for (const auto& f : frames)
        out.write(reinterpret_cast<const char*>(f.accessUnit.data()), f.accessUnit.size());
    }
    const std::string command = "ffmpeg -nostdin -v error -y -f h264 -i '" + stream +
                                "' -f rawvideo -pix_fmt yuv420p '" + luma + "'";
    EXPECT_EQ(platform::screen::testing::RunCommand(command), 0) << command;
    std::ifstream in(luma, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> pictures;
    // Luma plane first, then the two chroma planes at quarter size; the
    // luma values stay in video range.
    const size_t size = static_cast<size_t>(width) * height;
    const size_t frame = size * 3 / 2;
    EXPECT_EQ(bytes.size() % frame, 0u);
    for (size_t at = 0; at + frame <= bytes.size(); at += frame)
      pictures.emplace_back(bytes.begin() + at, bytes.begin() + at + size);
    return pictures;
  }

  static bool IsKeyWithParameterSets(const std::vector<uint8_t>& unit) {
    auto types = ipc::H264::nalTypes(shared::ByteView(unit.data(), unit.size()));
    return types.size() >= 3 && types[0] == 7 && types[1] == 8 &&
           std::find(types.begin(), types.end(), 5) != types.end();
  }

  std::unique_ptr<platform::screen::testing::XvfbServer> server_;
  std::unique_ptr<platform::screen::testing::XPainter> painter_;
  std::string folder_;
  TestLog log_;
  std::shared_ptr<base::SerialQueue> captureQueue_, videoQueue_, teardownQueue_;
  std::shared_ptr<platform::screen::X11ScreenCapture> system_;
  std::shared_ptr<platform::power::RecordingPowerAssertions> power_;
  std::shared_ptr<ScreenCaptureFrameSource> source_;
  std::shared_ptr<CountingSource> counted_;
  std::shared_ptr<shared::ManualDeadlineScheduler> gateClock_;
  std::shared_ptr<CaptureGate> gate_;
  std::shared_ptr<RecordingPosting> posting_;
  std::shared_ptr<shared::HelperHealthState> health_ =
      std::make_shared<shared::HelperHealthState>();
  std::shared_ptr<VideoPipeline> pipeline_;
  std::chrono::milliseconds startDelay_{0};
};

TEST_F(CaptureEndToEndTest, StartVideoGivesAStreamThatDecodesToWhatIsOnTheScreen) {
  Build();
  pipeline_->start({1'000'000, 30});
  // Keep the picture moving so frames come at the stream's rate.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    platform::screen::testing::XPainter p(server_->display());
    uint32_t square = p.FillRect(300, 20, 40, 40, 0x00ff00);
    for (int i = 0; painting; ++i) {
      p.Move(square, 300, 20 + (i % 10));
      std::this_thread::sleep_for(20ms);
    }
  });
  ASSERT_TRUE(WaitFor([](const auto& m) { return m.size() >= 12; }));
  painting = false;
  painter.join();

  auto messages = posting_->messages();
  ASSERT_TRUE(messages[0].as<HelperMessage::VideoFormat>()) << "the format comes first";
  EXPECT_EQ(*messages[0].as<HelperMessage::VideoFormat>(), (HelperMessage::VideoFormat{640, 360}));
  auto frames = posting_->frames();
  ASSERT_GE(frames.size(), 10u);
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(IsKeyWithParameterSets(frames[0].accessUnit));
  for (size_t i = 1; i < frames.size(); ++i) {
    EXPECT_GT(frames[i].captureTimeMicros, frames[i - 1].captureTimeMicros);
    EXPECT_FALSE(frames[i].keyframe) << "no periodic key frames";
  }

  auto pictures = Decode(640, 360, frames);
  ASSERT_EQ(pictures.size(), frames.size());
  for (const auto& y : pictures) {
    EXPECT_NEAR(y[180 * 640 + 100], 63, 6);  // red
    EXPECT_NEAR(y[180 * 640 + 540], 32, 6);  // blue
  }
  // Capture held the display awake, and only while it ran.
  EXPECT_EQ(power_->held(), 1);
  EXPECT_EQ(log_.count("No hardware encoder for 640x360: VideoToolboxError(operation: "
                       "\"VTCompressionSessionCreate\", status: -3)."),
            1);
  EXPECT_EQ(log_.count("Session 640x360 software, hardware in use: false, data rate limits: true, "
                       "refused: none."),
            1);
  EXPECT_EQ(log_.count("Stream profile-level-id 42c0"), 1);
  EXPECT_EQ(log_.count("Constrained Baseline: true."), 1);
}

TEST_F(CaptureEndToEndTest, KeyFrameOnRequestSettingsWithoutANewStreamAndStaticRepeats) {
  Build();
  pipeline_->start({1'000'000, 30});
  ASSERT_TRUE(WaitFor([](const auto& m) { return m.size() >= 3; }));
  // The screen is static: after the stream's first half second the last
  // picture comes again every 0.2 s. Settled once a picture 0.7 s into the
  // stream has come.
  ASSERT_TRUE(WaitFor([&](const auto&) {
    const auto frames = posting_->frames();
    return frames.back().captureTimeMicros - frames.front().captureTimeMicros >= 700'000u;
  }));
  const size_t settled = FrameCount();
  ASSERT_TRUE(WaitFor([&](const auto&) { return FrameCount() >= settled + 4; }));
  auto frames = posting_->frames();
  for (size_t i = settled + 1; i < frames.size(); ++i)
    EXPECT_GE(frames[i].captureTimeMicros - frames[i - 1].captureTimeMicros, 190'000u);

  const size_t before = FrameCount();
  pipeline_->requestKeyframe();
  ASSERT_TRUE(WaitFor([&](const auto&) { return FrameCount() >= before + 2; }));
  frames = posting_->frames();
  const bool keyed = IsKeyWithParameterSets(frames[before].accessUnit) ||
                     IsKeyWithParameterSets(frames[before + 1].accessUnit);
  EXPECT_TRUE(keyed) << "an IDR with SPS and PPS within one frame";

  pipeline_->apply({300'000, 10});
  const size_t applied = FrameCount();
  ASSERT_TRUE(WaitFor([&](const auto&) { return FrameCount() >= applied + 3; }));
  EXPECT_EQ(posting_->formats().size(), 1u);
  EXPECT_EQ(log_.count("Session 640x360"), 1) << "rates change without a new encoder";
  frames = posting_->frames();
  for (size_t i = applied + 1; i < frames.size(); ++i) EXPECT_FALSE(frames[i].keyframe);
  auto pictures = Decode(640, 360, frames);
  EXPECT_EQ(pictures.size(), frames.size()) << "one stream from start to end";
}

TEST_F(CaptureEndToEndTest, ADisplaySizeChangeGivesANewFormatAndTheHardwareKindIsUsedWhenItWorks) {
  platform::encoder::hardware::SetAvailable(true);
  Build();
  pipeline_->start({1'000'000, 30});
  ASSERT_TRUE(WaitFor([&](const auto&) { return FrameCount() >= 2; }));
  EXPECT_EQ(log_.count("Session 640x360 hardware, hardware in use: true"), 1);

  ASSERT_TRUE(painter_->SetPrimaryMonitor("left", 0, 0, 320, 360));
  ASSERT_TRUE(WaitFor([&](const auto&) { return posting_->formats().size() >= 2; }));
  EXPECT_EQ(posting_->formats()[1], (HelperMessage::VideoFormat{320, 360}));
  const size_t formatAt = [&] {
    auto m = posting_->messages();
    for (size_t i = m.size(); i-- > 0;)
      if (m[i].as<HelperMessage::VideoFormat>()) return i;
    return size_t{0};
  }();
  ASSERT_TRUE(WaitFor([&](const auto& m) { return m.size() > formatAt + 3; }));
  const std::vector<HelperMessage> messages = posting_->messages();
  const auto* after = messages[formatAt + 1].as<HelperMessage::VideoFrame>();
  ASSERT_TRUE(after);
  EXPECT_TRUE(IsKeyWithParameterSets(after->accessUnit));
  EXPECT_EQ(log_.count("Capture reconfigured to 320x360."), 1);
  // Only the red half is captured now.
  std::vector<HelperMessage::VideoFrame> tail;
  for (size_t i = formatAt + 1; i < messages.size(); ++i)
    if (const auto* f = messages[i].as<HelperMessage::VideoFrame>()) tail.push_back(*f);
  auto pictures = Decode(320, 360, tail);
  ASSERT_EQ(pictures.size(), tail.size());
  EXPECT_NEAR(pictures.back()[180 * 320 + 300], 63, 6);
}

TEST_F(CaptureEndToEndTest, TheGateCapturesOnlyWhileScreenRecordingIsGranted) {
  platform::grants::GrantStore store(folder_);
  ASSERT_TRUE(store.Set(platform::grants::Grant::kAccessibility, true));
  Build(/*gated=*/true);
  pipeline_->start({1'000'000, 30});
  // The gate reports the missing grant; its next poll reads the grants again and still starts
  // nothing, so nothing is sent.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return !health_->faults().empty(); }));
  gateClock_->advance(CaptureGate::permissionPoll);
  EXPECT_TRUE(posting_->messages().empty());
  EXPECT_EQ(health_->faults(),
            std::vector<shared::HelperFault>{shared::HelperFault::screenRecordingDenied});
  EXPECT_EQ(power_->held(), 0);

  ASSERT_TRUE(store.Set(platform::grants::Grant::kScreenRecording, true));
  gate_->grantsChanged();
  ASSERT_TRUE(WaitFor([&](const auto&) { return FrameCount() >= 2; }));
  EXPECT_TRUE(health_->faults().empty());
  EXPECT_EQ(log_.count("Screen Recording is on."), 1);

  // Taken away again: capture stops at the next poll and the display may sleep.
  ASSERT_TRUE(store.Set(platform::grants::Grant::kScreenRecording, false));
  gateClock_->advance(CaptureGate::permissionPoll);
  EXPECT_EQ(log_.count("Capture stopped: a grant it needs was taken away."), 1);
  EXPECT_TRUE(base::testing::WaitUntil([&] { return power_->held() == 0; }));
  // Nothing is grabbed after the stop. A picture already being handed on when it came still
  // arrives (and is encoded and sent): the hand-off runs on the capture queue, so the count is
  // taken once that queue has run what it held at the stop.
  ASSERT_TRUE(base::testing::WaitUntil([&] { return log_.count("Capture stopped.") != 0; }));
  captureQueue_->Drain();
  const size_t handedOn = counted_->handedOn();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(counted_->handedOn(), handedOn);
}

// A static screen at 1 frame per second, as the self-check reads it: every
// fresh start delivers a first picture well within the self-check's 5 s,
// although the stream's first grab comes before the start has finished.
TEST_F(CaptureEndToEndTest, AStaticScreenAtOneFramePerSecondGivesAFirstFrameOnEveryStart) {
  startDelay_ = 150ms;
  Build();
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::pair<int, int>> size;
    std::optional<std::error_code> started;
    source_->start(
        1,
        [&](CapturedFrame frame) {
          std::lock_guard lock(m);
          if (!size && frame.pixelBuffer)
            size.emplace(frame.pixelBuffer->width(), frame.pixelBuffer->height());
          cv.notify_all();
        },
        [](std::optional<std::error_code>) {},
        [&](std::error_code e) {
          std::lock_guard lock(m);
          started = e;
          cv.notify_all();
        });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, base::testing::kGenerous, [&] { return started.has_value(); }));
    ASSERT_FALSE(*started) << started->message();
    EXPECT_TRUE(cv.wait_for(lock, base::testing::kGenerous, [&] { return size.has_value(); }))
        << "start " << attempt;
    if (size) {
      EXPECT_EQ(*size, std::make_pair(640, 360));
    }
    lock.unlock();
    source_->stop();
  }
}

}  // namespace
}  // namespace trd::agent::capture
