#include "agent/capture/testing/capture_fakes.h"

#include <unistd.h>

#include <chrono>

#include "agent/shared/deadline_scheduler.h"
#include "base/serial_queue.h"

namespace trd::agent::capture::testing {

struct TestLog::Sink : shared::HelperLogSink {
  std::shared_ptr<std::string> text;
  std::shared_ptr<std::mutex> mutex;
  bool write(std::string_view bytes) override {
    std::lock_guard lock(*mutex);
    text->append(bytes);
    return true;
  }
};

TestLog::TestLog()
    : text_(std::make_shared<std::string>()), mutex_(std::make_shared<std::mutex>()) {
  auto sink = std::make_unique<Sink>();
  sink->text = text_;
  sink->mutex = mutex_;
  log_ = std::make_unique<shared::HelperLog>(
      std::move(sink), shared::HelperLog::maxBytesPerProcess, getpid(),
      [] { return std::chrono::system_clock::now(); }, shared::HelperLog::queueCapacity,
      shared::HelperLog::flushScheduler());
}

std::vector<std::string> TestLog::lines() {
  log_->flush(std::chrono::seconds(2));
  std::lock_guard lock(*mutex_);
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text_->size()) {
    size_t end = text_->find('\n', at);
    if (end == std::string::npos) end = text_->size();
    out.push_back(text_->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

int TestLog::count(const std::string& text) {
  int n = 0;
  for (const std::string& line : lines()) n += line.find(text) != std::string::npos;
  return n;
}

bool RecordingPosting::post(shared::HelperMessage message) {
  std::function<void(const shared::HelperMessage&)> hook;
  {
    std::lock_guard lock(mutex_);
    if (refuse_) return false;
    messages_.push_back(message);
    hook = onPost;
  }
  if (hook) hook(message);
  return true;
}

std::vector<shared::HelperMessage> RecordingPosting::messages() {
  std::lock_guard lock(mutex_);
  return messages_;
}

std::vector<shared::HelperMessage::VideoFrame> RecordingPosting::frames() {
  std::vector<shared::HelperMessage::VideoFrame> out;
  for (const auto& m : messages())
    if (auto* f = m.as<shared::HelperMessage::VideoFrame>()) out.push_back(*f);
  return out;
}

std::vector<shared::HelperMessage::VideoFormat> RecordingPosting::formats() {
  std::vector<shared::HelperMessage::VideoFormat> out;
  for (const auto& m : messages())
    if (auto* f = m.as<shared::HelperMessage::VideoFormat>()) out.push_back(*f);
  return out;
}

void RecordingPosting::refuse(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_ = refuse;
}

void ManualWorkQueue::run(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  works_.push_back(std::move(work));
}

int ManualWorkQueue::drain() {
  int ran = 0;
  while (true) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (works_.empty()) return ran;
      work = std::move(works_.front());
      works_.pop_front();
    }
    work();
    ++ran;
  }
}

size_t ManualWorkQueue::pending() {
  std::lock_guard lock(mutex_);
  return works_.size();
}

void FakeFrameSource::start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) {
  ++starts;
  startRates.push_back(frameRate);
  onFrame_ = std::move(onFrame);
  onStop_ = std::move(onStop);
  if (holdStarts) {
    held_ = std::move(done);
  } else {
    done({});
  }
}

void FakeFrameSource::completeStart(std::error_code error) {
  auto done = std::move(held_);
  held_ = nullptr;
  if (done) done(error);
}

void FakeFrameSource::setFrameRate(int64_t frameRate) { rates.push_back(frameRate); }

void FakeFrameSource::stop() {
  ++stops;
  onFrame_ = nullptr;
  onStop_ = nullptr;
}

void FakeFrameSource::deliver(CapturedFrame frame) {
  if (onFrame_) onFrame_(std::move(frame));
}

void FakeFrameSource::deliver(int width, int height, uint64_t micros) {
  deliver(CapturedFrame{std::make_shared<platform::screen::PixelBuffer>(width, height), micros});
}

void FakeFrameSource::end(std::optional<std::error_code> error) {
  auto onStop = std::move(onStop_);
  onFrame_ = nullptr;
  onStop_ = nullptr;
  if (onStop) onStop(error);
}

std::vector<uint8_t> KeyUnit() {
  return {0,    0,    0,    1,    0x67, 0x42, 0xc0, 0x1e, 0,    0,    0,   1,
          0x68, 0xce, 0x3c, 0x80, 0,    0,    0,    1,    0x65, 0x88, 0x84};
}

std::vector<uint8_t> PredictedUnit() { return {0, 0, 0, 1, 0x41, 0x9a, 0x02}; }

void FakeEncoder::encode(const CapturedFrame& frame, bool forceKeyframe, OnOutput onOutput) {
  if (throwOnEncode) throw VideoToolboxError("VTCompressionSessionEncodeFrame", -5);
  forced.push_back(forceKeyframe);
  captureTimes.push_back(frame.hostTimeMicros);
  if (silent) return;
  if (emptyOutputs) return onOutput(EncodedAccessUnit{{}, frame.hostTimeMicros});
  onOutput(EncodedAccessUnit{forceKeyframe ? KeyUnit() : PredictedUnit(), frame.hostTimeMicros});
}

bool FakeEncoder::setBitrate(uint32_t bitsPerSecond) {
  bitrates.push_back(bitsPerSecond);
  return acceptRates;
}

bool FakeEncoder::setFrameRate(uint32_t framesPerSecond) {
  frameRates.push_back(framesPerSecond);
  return acceptRates;
}

void FakeEncoder::invalidate() { ++invalidations; }

VideoPipeline::MakeEncoder FakeEncoderFactory::maker() {
  return [this](const EncoderConfiguration& configuration) -> std::shared_ptr<VideoEncoding> {
    std::lock_guard lock(mutex_);
    ++attempts;
    for (EncoderKind kind : failing)
      if (kind == configuration.kind) throw VideoToolboxError("VTCompressionSessionCreate", -3);
    auto encoder = std::make_shared<FakeEncoder>(configuration);
    if (configure) configure(*encoder);
    made_.push_back(encoder);
    return encoder;
  };
}

std::vector<std::shared_ptr<FakeEncoder>> FakeEncoderFactory::made() {
  std::lock_guard lock(mutex_);
  return made_;
}

std::shared_ptr<FakeEncoder> FakeEncoderFactory::last() {
  std::lock_guard lock(mutex_);
  return made_.empty() ? nullptr : made_.back();
}

}  // namespace trd::agent::capture::testing
