// The smaller parts of capture: the display-sleep assertion, grant requests,
// the encoder's session and outputs, the time limit and the display stream's
// sample reading.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agent/capture/display_stream.h"
#include "agent/capture/grants_requester.h"
#include "agent/capture/system_power_assertion.h"
#include "agent/capture/testing/capture_fakes.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/capture/within_timeout.h"
#include "agent/shared/h264.h"
#include "base/test_wait.h"
#include "platform/grants/consent_library.h"
#include "platform/power/power_assertions.h"
#include "platform/screen/fake_screen_capture.h"

namespace trd::agent::capture {
namespace {

using namespace std::chrono_literals;
namespace pw = platform::power;
namespace scr = platform::screen;
using base::testing::WaitUntil;

TEST(SystemPowerAssertionTest, HoldsOneAssertionAndLetsItGoEvenWhenDestroyed) {
  testing::TestLog log;
  auto assertions = std::make_shared<pw::RecordingPowerAssertions>();
  {
    SystemPowerAssertion power(assertions, log.log());
    power.acquire();
    power.acquire();
    power.release();
    power.release();
    ASSERT_TRUE(WaitUntil([&] { return assertions->calls().size() == 2; }));
    auto calls = assertions->calls();
    EXPECT_EQ(calls[0].kind, pw::RecordingPowerAssertions::Call::kCreate);
    EXPECT_EQ(calls[0].type, "PreventUserIdleDisplaySleep");
    EXPECT_EQ(calls[0].level, 255u);
    EXPECT_EQ(calls[0].name, "Tovan Remote Desktop is capturing the screen for a remote session");
    EXPECT_EQ(calls[1].kind, pw::RecordingPowerAssertions::Call::kRelease);
    power.acquire();
    ASSERT_TRUE(WaitUntil([&] { return assertions->held() == 1; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return assertions->held() == 0; }));

  assertions->RefuseWith(pw::kReturnNotAttached);
  SystemPowerAssertion refused(assertions, log.log());
  refused.acquire();
  EXPECT_TRUE(WaitUntil([&] { return log.count("The power assertion was not taken: -3.") == 1; }));
  refused.acquire();  // tries again
  EXPECT_TRUE(WaitUntil([&] { return log.count("The power assertion was not taken: -3.") == 2; }));
}

TEST(WithinTimeoutTest, GivesTheResultOrTheTimeoutAndReportsALateReturn) {
  auto scheduler = std::make_shared<shared::ManualDeadlineScheduler>(
      shared::UptimeInstant(std::chrono::nanoseconds(1)));
  const std::error_code timeout = make_error_code(ScreenCaptureError::displayReadTimedOut);
  int timeouts = 0, late = 0;
  std::optional<Outcome<int>> got;
  std::function<void(Outcome<int>)> finish;
  withinTimeout<int>(
      std::chrono::seconds(5), scheduler, timeout, [&] { ++timeouts; }, [&] { ++late; },
      [&](std::function<void(Outcome<int>)> f) { finish = std::move(f); },
      [&](Outcome<int> o) { got = o; });
  scheduler->advance(std::chrono::seconds(1));
  finish(7);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<int>(*got), 7);
  scheduler->advance(std::chrono::seconds(5));
  EXPECT_EQ(timeouts, 0);
  EXPECT_EQ(late, 0);

  got.reset();
  withinTimeout<int>(
      std::chrono::seconds(5), scheduler, timeout, [&] { ++timeouts; }, [&] { ++late; },
      [&](std::function<void(Outcome<int>)> f) { finish = std::move(f); },
      [&](Outcome<int> o) { got = o; });
  scheduler->advance(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(std::get<std::error_code>(*got), timeout);
  EXPECT_EQ(timeouts, 1);
  finish(8);
  EXPECT_EQ(late, 1);
  EXPECT_EQ(std::get<std::error_code>(*got), timeout) << "the late outcome is dropped";
}

TEST(DisplayStreamTest, SamplesArePicturesOnlyWhenCompleteWithATime) {
  auto image = std::make_shared<scr::PixelBuffer>(4, 4);
  scr::Sample complete{
      true, scr::FrameStatus::kComplete, image, {1'000'001'900, 1'000'000'000, true}};
  auto picture = SystemScreenStream::sampleOf(complete);
  ASSERT_TRUE(picture.picture);
  EXPECT_EQ(picture.picture->hostTimeMicros, 1'000'001u);  // rounded toward negative infinity
  for (scr::FrameStatus status :
       {scr::FrameStatus::kIdle, scr::FrameStatus::kBlank, scr::FrameStatus::kSuspended,
        scr::FrameStatus::kStarted, scr::FrameStatus::kStopped}) {
    scr::Sample s = complete;
    s.status = status;
    EXPECT_FALSE(SystemScreenStream::sampleOf(s).picture);
  }
  scr::Sample noImage = complete;
  noImage.image = nullptr;
  EXPECT_FALSE(SystemScreenStream::sampleOf(noImage).picture);
  scr::Sample negative = complete;
  negative.presentation_time = {-1, 1'000'000'000, true};
  EXPECT_FALSE(SystemScreenStream::sampleOf(negative).picture);
  auto c = SystemScreenStream::configuration({{1920, 1080}, 30});
  EXPECT_EQ(c.minimum_frame_interval.value, 1);
  EXPECT_EQ(c.minimum_frame_interval.timescale, 30);
  EXPECT_EQ(c.queue_depth, 5);
  EXPECT_TRUE(c.shows_cursor);
  EXPECT_FALSE(c.captures_audio);
  EXPECT_EQ(SystemScreenStream::reported({scr::kStreamErrorDomain, scr::kUserStopped}),
            make_error_code(ScreenStreamError::stoppedByUser));
}

TEST(DisplayStreamTest, StartFindsTheMainDisplayAndStopIsFinal) {
  testing::TestLog log;
  auto system = std::make_shared<scr::FakeScreenCapture>();
  auto queue = std::make_shared<base::SerialQueue>("capture");
  SystemScreenStream streaming(system, queue, log.log());
  std::optional<Outcome<shared::PixelSize>> size;
  system->SetDisplays({{7, 1512, 982, 2.0f}}, 7);
  streaming.mainDisplayPixelSize([&](auto s) { size = s; });
  EXPECT_EQ(std::get<shared::PixelSize>(*size), (shared::PixelSize{3024, 1964}));
  system->SetDisplays({{7, 100, 100, 1.0f}}, 8);
  streaming.mainDisplayPixelSize([&](auto s) { size = s; });
  EXPECT_EQ(std::get<std::error_code>(*size), make_error_code(ScreenStreamError::noMainDisplay));
  system->FailContent(std::nullopt);
  streaming.mainDisplayPixelSize([&](auto s) { size = s; });
  EXPECT_EQ(std::get<std::error_code>(*size),
            make_error_code(ScreenStreamError::noShareableContent));
  system->RestoreContent();
  system->SetDisplays({{7, 640, 360, 1.0f}}, 7);

  std::atomic<int> pictures{0}, changes{0};
  std::optional<std::error_code> failure;
  StreamEvents events{[&](StreamSample s) { pictures += s.picture.has_value(); },
                      [&](std::error_code e) { failure = e; }, [&] { ++changes; }};
  std::shared_ptr<RunningScreenStream> running;
  streaming.start({{640, 360}, 30}, events, [&](auto started) {
    running = std::get<std::shared_ptr<RunningScreenStream>>(started);
  });
  ASSERT_TRUE(running);
  auto stream = system->LastStream();
  EXPECT_EQ(stream->calls().start, 1);
  EXPECT_TRUE(WaitUntil([&] { return changes == 1; })) << "one report right after the start";
  stream->DeliverPicture(10);
  EXPECT_TRUE(WaitUntil([&] { return pictures == 1; }));
  running->update({{320, 180}, 15});
  ASSERT_EQ(stream->calls().updates.size(), 1u);
  EXPECT_EQ(stream->calls().updates[0].width, 320);
  // A new main display: the stream follows it before it reports the change.
  system->SetDisplays({{7, 640, 360, 1.0f}, {9, 800, 600, 1.0f}}, 9);
  system->Reconfigure();
  EXPECT_TRUE(WaitUntil([&] { return changes == 2; }));
  EXPECT_EQ(stream->calls().filters, std::vector<uint32_t>{9});
  stream->Fail({scr::kStreamErrorDomain, scr::kUserStopped});
  EXPECT_EQ(failure, make_error_code(ScreenStreamError::stoppedByUser));
  running->stop();
  running->stop();
  EXPECT_EQ(stream->calls().stop, 1);
  EXPECT_EQ(system->ActiveRegistrations(), 0);
  stream->DeliverPicture(20);
  running->update({{100, 100}, 5});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pictures, 1);
  EXPECT_EQ(stream->calls().updates.size(), 1u);
}

class GrantsRequesterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/trd-grant-requests-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    chmod(folder, 0755);
    setenv("TRD_GRANTS_DIR", folder, 1);
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }
  std::string folder_;
  testing::TestLog log_;
  platform::grants::GrantStore store_;
};

TEST_F(GrantsRequesterTest, AsksOncePerGrantAndOnlyWhenTheGrantIsMissing) {
  store_ = platform::grants::GrantStore(folder_);
  int hurried = 0;
  auto screen = std::make_shared<scr::FakeScreenCapture>();
  auto requester = SystemGrantsRequester::system(
      log_.log(), [] { return true; }, [&] { ++hurried; }, screen, store_);
  ASSERT_TRUE(store_.Set(platform::grants::Grant::kAccessibility, true));
  requester->request(shared::HelperGrant::screenRecording);
  requester->request(shared::HelperGrant::screenRecording);
  requester->request(shared::HelperGrant::accessibility);
  EXPECT_EQ(hurried, 2);
  EXPECT_TRUE(WaitUntil(
      [&] { return store_.RequestCount(platform::grants::Grant::kScreenRecording) == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store_.RequestCount(platform::grants::Grant::kAccessibility), 0) << "already trusted";
  // The consent goes to the consent library when it could be read at start.
  requester->request(shared::HelperGrant::remoteDesktop);
  EXPECT_TRUE(
      WaitUntil([&] { return store_.RequestCount(platform::grants::Grant::kRemoteDesktop) == 1; }));
  EXPECT_TRUE(screen->ImageRequests().empty());
}

TEST_F(GrantsRequesterTest, AnUnreadableConsentFallsBackToOneFrameWhenScreenRecordingIsOn) {
  store_ = platform::grants::GrantStore(folder_);
  auto screen = std::make_shared<scr::FakeScreenCapture>();
  screen->SetDisplays({{3, 100, 100, 1.0f}, {4, 100, 100, 1.0f}}, 4);
  auto off = SystemGrantsRequester::system(
      log_.log(), [] { return false; }, nullptr, screen, store_);
  off->request(shared::HelperGrant::remoteDesktop);
  EXPECT_TRUE(WaitUntil([&] {
    return log_.count("No frame for the Remote Desktop consent: Screen Recording is off.") == 1;
  }));
  off->request(shared::HelperGrant::remoteDesktop);  // asked once per process

  ASSERT_TRUE(store_.Set(platform::grants::Grant::kScreenRecording, true));
  // Readable at start, but the library has no request entry point.
  auto on = std::make_shared<SystemGrantsRequester>(
      SystemGrantsRequester::systemGrants(
          log_.log(), [] { return true; }, screen, store_,
          platform::grants::PreflightOnlyConsentLibraryPath()),
      [](std::function<void()> work) { work(); }, nullptr);
  on->request(shared::HelperGrant::remoteDesktop);
  ASSERT_EQ(screen->ImageRequests().size(), 1u);
  EXPECT_EQ(screen->ImageRequests()[0].display_id, 4u);
  EXPECT_EQ(screen->ImageRequests()[0].width, 2);
  EXPECT_EQ(log_.count("Captured one frame for the Remote Desktop consent."), 1);
  EXPECT_EQ(log_.count("No frame for the Remote Desktop consent"), 1);

  screen->SetDisplays({}, 0);
  SystemGrantsRequester::captureOneFrame(log_.log(), *screen);
  EXPECT_EQ(log_.count("No display to capture a frame of for the Remote Desktop consent."), 1);
  SystemGrantsRequester empty(
      {}, [](std::function<void()> work) { work(); }, [] { FAIL(); });
  empty.request(shared::HelperGrant::screenRecording);
}

TEST(VideoToolboxEncoderTest, OutputsAnnexBWithParameterSetsAndFailsAfterInvalidate) {
  testing::TestLog log;
  EXPECT_THROW(
      {
        try {
          VideoToolboxEncoder::Make({64, 64, 500'000, 30, EncoderKind::hardware}, log.log());
        } catch (const VideoToolboxError& e) {
          EXPECT_EQ(e.operation(), "VTCompressionSessionCreate");
          throw;
        }
      },
      VideoToolboxError);
  auto encoder =
      VideoToolboxEncoder::Make({64, 64, 3'000'000'000u, 30, EncoderKind::software}, log.log());
  EXPECT_EQ(
      log.count(
          "Session 64x64 software, hardware in use: false, data rate limits: true, refused: none."),
      1);
  std::mutex m;
  std::condition_variable cv;
  std::vector<EncodedAccessUnit> units;
  auto onOutput = [&](EncodedAccessUnit u) {
    std::lock_guard lock(m);
    units.push_back(std::move(u));
    cv.notify_all();
  };
  auto picture = std::make_shared<scr::PixelBuffer>(64, 64);
  const uint64_t huge = (1ull << 63) + 5;  // beyond the signed range
  encoder->encode({picture, huge}, true, onOutput);
  encoder->encode({picture, huge + 1}, false, onOutput);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, base::testing::kGenerous, [&] { return units.size() == 2; }));
  }
  EXPECT_EQ(units[0].captureTimeMicros, huge);
  auto types =
      ipc::H264::nalTypes(shared::ByteView(units[0].annexB.data(), units[0].annexB.size()));
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types[0], 7);
  EXPECT_EQ(types[1], 8);
  EXPECT_EQ(std::vector<uint8_t>(units[0].annexB.begin(), units[0].annexB.begin() + 4),
            (std::vector<uint8_t>{0, 0, 0, 1}));
  EXPECT_FALSE(
      ipc::H264::containsIDR(shared::ByteView(units[1].annexB.data(), units[1].annexB.size())));
  EXPECT_TRUE(encoder->setBitrate(1'000'000));
  EXPECT_TRUE(encoder->setFrameRate(15));
  EXPECT_EQ(log.count("Constrained Baseline: true."), 1);

  // Odd outputs give empty units; only the first failure is logged.
  platform::encoder::EncodedSample bad;
  bad.data = {0, 0, 0, 9, 0x65};  // a length past the end
  bad.parameter_sets = {{0x67, 0x42}};
  encoder->output(platform::encoder::kOk, 0, &bad, 42, onOutput);
  encoder->output(platform::encoder::kEncoderFailed, 0, nullptr, 43, onOutput);
  encoder->output(platform::encoder::kOk, platform::encoder::kInfoFrameDropped, nullptr, 44,
                  onOutput);
  ASSERT_EQ(units.size(), 4u);
  EXPECT_EQ(units[2], (EncodedAccessUnit{{}, 42}));
  EXPECT_EQ(units[3], (EncodedAccessUnit{{}, 43}));
  EXPECT_EQ(log.count("An encoded frame could not be converted to Annex B: truncated."), 1);
  EXPECT_EQ(log.count("Encoding failed"), 0);

  encoder->invalidate();
  encoder->invalidate();
  try {
    encoder->encode({picture, 1}, false, onOutput);
    FAIL() << "encode after invalidate";
  } catch (const VideoToolboxError& e) {
    EXPECT_EQ(e.status(), VideoToolboxEncoder::kInvalidSessionStatus);
    EXPECT_STREQ(e.what(),
                 "VideoToolboxError(operation: \"VTCompressionSessionEncodeFrame\", status: -2)");
  }
}

}  // namespace
}  // namespace trd::agent::capture
