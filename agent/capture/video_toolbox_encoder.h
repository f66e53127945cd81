#pragma once

// The H.264 encoder: one compression session of the platform for one
// configuration, handing out Annex B access units with the parameter sets in
// front of every IDR picture.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "agent/capture/video_ports.h"
#include "agent/shared/helper_log.h"
#include "platform/encoder/compression_session.h"

namespace trd::agent::capture {

enum class EncoderKind { hardware, software };
const char* Name(EncoderKind kind);

struct EncoderConfiguration {
  int64_t width = 0;
  int64_t height = 0;
  uint32_t bitrateBps = 0;
  uint32_t frameRate = 0;
  EncoderKind kind = EncoderKind::software;
  friend bool operator==(const EncoderConfiguration&, const EncoderConfiguration&) = default;
};

// The data-rate cap the encoder sets for a bit rate: 1.5 times the bit rate per second.
platform::encoder::DataRateLimit RateLimitFor(uint32_t bitsPerSecond);

// A failed call of the compression facility; what() is its log text,
// VideoToolboxError(operation: "<operation>", status: <status>).
class VideoToolboxError : public std::runtime_error {
 public:
  VideoToolboxError(std::string operation, int32_t status);
  const std::string& operation() const { return operation_; }
  int32_t status() const { return status_; }
  friend bool operator==(const VideoToolboxError& a, const VideoToolboxError& b) {
    return a.operation_ == b.operation_ && a.status_ == b.status_;
  }

 private:
  std::string operation_;
  int32_t status_;
};

// An H.264 encoder whose frame rate can change too.
class VideoEncoding : public H264Encoding {
 public:
  virtual bool setFrameRate(uint32_t framesPerSecond) = 0;
};

class VideoToolboxEncoder final : public VideoEncoding,
                                  public std::enable_shared_from_this<VideoToolboxEncoder> {
 public:
  // The status of an encode submitted to an invalidated session.
  static constexpr int32_t kInvalidSessionStatus = platform::encoder::kInvalidSession;

  // Creates, configures and prepares the session; throws VideoToolboxError.
  static std::shared_ptr<VideoToolboxEncoder> Make(const EncoderConfiguration& configuration,
                                                   shared::HelperLog& log);
  ~VideoToolboxEncoder() override;

  const EncoderConfiguration& configuration() const { return configuration_; }
  void encode(const CapturedFrame& frame, bool forceKeyframe, OnOutput onOutput) override;
  bool setBitrate(uint32_t bitsPerSecond) override;
  bool setFrameRate(uint32_t framesPerSecond) override;
  void invalidate() override;

  // The output handler's work, public for tests of odd outputs.
  void output(int32_t status, uint32_t flags, const platform::encoder::EncodedSample* sample,
              uint64_t captureTime, const OnOutput& onOutput);

 private:
  VideoToolboxEncoder(const EncoderConfiguration& configuration,
                      std::shared_ptr<platform::encoder::CompressionSession> session,
                      shared::HelperLog& log);
  void logProfileOnce(const std::vector<std::vector<uint8_t>>& parameterSets);
  void logOutputFailure(const std::string& message);
  void invalidateOnce();

  const EncoderConfiguration configuration_;
  const std::shared_ptr<platform::encoder::CompressionSession> session_;
  shared::HelperLog& log_;
  bool hasDataRateLimits_ = false;
  std::mutex mutex_;
  bool invalidated_ = false;
  bool profileLogged_ = false;
  bool outputFailureLogged_ = false;
};

}  // namespace trd::agent::capture
