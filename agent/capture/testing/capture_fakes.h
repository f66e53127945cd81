#pragma once

// Test doubles shared by the capture tests: a log that keeps its lines, a
// recording outbox, a queue drained by hand, a frame source and an encoder
// that tests drive.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capture/video_pipeline.h"
#include "agent/capture/video_ports.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/shared/agent_interfaces.h"
#include "agent/shared/helper_log.h"

namespace trd::agent::capture::testing {

// A HelperLog whose lines the test can read.
class TestLog {
 public:
  TestLog();
  shared::HelperLog& log() { return *log_; }
  // Every line written so far (after a flush).
  std::vector<std::string> lines();
  // Lines that contain `text`.
  int count(const std::string& text);

 private:
  struct Sink;
  std::shared_ptr<std::string> text_;
  std::shared_ptr<std::mutex> mutex_;
  std::unique_ptr<shared::HelperLog> log_;
};

class RecordingPosting final : public shared::HelperPosting {
 public:
  bool post(shared::HelperMessage message) override;
  std::vector<shared::HelperMessage> messages();
  std::vector<shared::HelperMessage::VideoFrame> frames();
  std::vector<shared::HelperMessage::VideoFormat> formats();
  void refuse(bool refuse);
  // Called with each taken message, outside the lock.
  std::function<void(const shared::HelperMessage&)> onPost;

 private:
  std::mutex mutex_;
  bool refuse_ = false;
  std::vector<shared::HelperMessage> messages_;
};

// Runs its works when drained, on the draining thread.
class ManualWorkQueue final : public SerialWorkQueue {
 public:
  void run(std::function<void()> work) override;
  // Runs works until none is left.
  int drain();
  size_t pending();

 private:
  std::mutex mutex_;
  std::deque<std::function<void()>> works_;
};

class FakeFrameSource final : public FrameSource {
 public:
  void start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) override;
  void setFrameRate(int64_t frameRate) override;
  void stop() override;

  // Test side.
  void deliver(CapturedFrame frame);
  void deliver(int width, int height, uint64_t micros);
  void end(std::optional<std::error_code> error);
  // When held, starts complete only on completeStart.
  bool holdStarts = false;
  void completeStart(std::error_code error = {});
  int starts = 0;
  int stops = 0;
  std::vector<int64_t> startRates;
  std::vector<int64_t> rates;

 private:
  OnFrame onFrame_;
  OnStop onStop_;
  Completion held_;
};

// An encoder that records what it gets and answers each frame at once with a
// key frame when forced and a predicted frame otherwise, unless told to stay
// silent or to fail.
class FakeEncoder final : public VideoEncoding {
 public:
  explicit FakeEncoder(EncoderConfiguration configuration) : configuration(configuration) {}
  void encode(const CapturedFrame& frame, bool forceKeyframe, OnOutput onOutput) override;
  bool setBitrate(uint32_t bitsPerSecond) override;
  bool setFrameRate(uint32_t framesPerSecond) override;
  void invalidate() override;

  EncoderConfiguration configuration;
  bool silent = false;        // no output at all
  bool emptyOutputs = false;  // outputs without NAL units
  bool throwOnEncode = false;
  bool acceptRates = true;
  std::vector<bool> forced;
  std::vector<uint64_t> captureTimes;
  std::vector<uint32_t> bitrates;
  std::vector<uint32_t> frameRates;
  int invalidations = 0;
};

// A factory of FakeEncoders that remembers them; kinds in `failing` fail.
class FakeEncoderFactory {
 public:
  VideoPipeline::MakeEncoder maker();
  std::vector<std::shared_ptr<FakeEncoder>> made();
  std::shared_ptr<FakeEncoder> last();
  std::vector<EncoderKind> failing;
  int attempts = 0;
  std::function<void(FakeEncoder&)> configure;

 private:
  std::mutex mutex_;
  std::vector<std::shared_ptr<FakeEncoder>> made_;
};

// Annex B units for tests: an IDR access unit with SPS and PPS, and a
// predicted slice.
std::vector<uint8_t> KeyUnit();
std::vector<uint8_t> PredictedUnit();

}  // namespace trd::agent::capture::testing
