#include "agent/capture/video_toolbox_encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "agent/shared/h264.h"

namespace trd::agent::capture {

namespace enc = platform::encoder;

namespace {

constexpr char kCategory[] = "Encoder";
constexpr int64_t kMaxInt32 = std::numeric_limits<int32_t>::max();

int ClampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, 0, kMaxInt32)); }

std::string SetPropertyOperation(enc::Property key) {
  return "VTSessionSetProperty " + enc::PropertyName(key);
}

}  // namespace

enc::DataRateLimit RateLimitFor(uint32_t bitsPerSecond) {
  return {static_cast<double>(bitsPerSecond) * 1.5 * 0.125, 1.0};
}

const char* Name(EncoderKind kind) {
  return kind == EncoderKind::hardware ? "hardware" : "software";
}

VideoToolboxError::VideoToolboxError(std::string operation, int32_t status)
    : std::runtime_error(
          fmt::format("VideoToolboxError(operation: \"{}\", status: {})", operation, status)),
      operation_(std::move(operation)),
      status_(status) {}

std::shared_ptr<VideoToolboxEncoder> VideoToolboxEncoder::Make(
    const EncoderConfiguration& configuration, shared::HelperLog& log) {
  enc::Specification specification;
  if (configuration.kind == EncoderKind::hardware) {
    specification.require_hardware = true;
  } else {
    specification.enable_hardware = false;
  }
  std::shared_ptr<enc::CompressionSession> session;
  int32_t status = enc::CompressionSession::Create(
      ClampInt(configuration.width), ClampInt(configuration.height), specification, &session);
  if (status != enc::kOk || !session) throw VideoToolboxError("VTCompressionSessionCreate", status);

  auto fail = [&](enc::Property key, int32_t code) {
    session->Invalidate();
    throw VideoToolboxError(SetPropertyOperation(key), code);
  };
  // Required properties; the first refusal ends the session.
  if (session->SetProperty(enc::Property::kProfileLevel,
                           enc::PropertyValue::Profile(
                               enc::ProfileLevel::kConstrainedBaselineAutoLevel)) != enc::kOk &&
      session->SetProperty(enc::Property::kProfileLevel,
                           enc::PropertyValue::Profile(enc::ProfileLevel::kBaselineAutoLevel)) !=
          enc::kOk) {
    fail(enc::Property::kProfileLevel,
         session->SetProperty(
             enc::Property::kProfileLevel,
             enc::PropertyValue::Profile(enc::ProfileLevel::kConstrainedBaselineAutoLevel)));
  }
  if (int32_t s = session->SetProperty(enc::Property::kRealTime, enc::PropertyValue::Bool(true));
      s != enc::kOk)
    fail(enc::Property::kRealTime, s);
  if (int32_t s = session->SetProperty(enc::Property::kAllowFrameReordering,
                                       enc::PropertyValue::Bool(false));
      s != enc::kOk)
    fail(enc::Property::kAllowFrameReordering, s);
  if (int32_t s = session->SetProperty(
          enc::Property::kAverageBitRate,
          enc::PropertyValue::Int(std::min<int64_t>(configuration.bitrateBps, kMaxInt32)));
      s != enc::kOk)
    fail(enc::Property::kAverageBitRate, s);

  auto encoder =
      std::shared_ptr<VideoToolboxEncoder>(new VideoToolboxEncoder(configuration, session, log));
  // The data-rate cap: 1.5 times the bit rate per second; a refusal is no error.
  encoder->hasDataRateLimits_ =
      session->SetProperty(enc::Property::kDataRateLimits,
                           enc::PropertyValue::DataRate(RateLimitFor(configuration.bitrateBps))) ==
      enc::kOk;
  std::vector<std::string> refused;
  const std::pair<enc::Property, enc::PropertyValue> bestEffort[] = {
      {enc::Property::kExpectedFrameRate, enc::PropertyValue::Int(configuration.frameRate)},
      {enc::Property::kMaxKeyFrameInterval, enc::PropertyValue::Int(kMaxInt32)},
      {enc::Property::kMaxKeyFrameIntervalDuration, enc::PropertyValue::Double(0)},
  };
  for (const auto& [key, value] : bestEffort)
    if (session->SetProperty(key, value) != enc::kOk) refused.push_back(enc::PropertyName(key));
  if (int32_t s = session->PrepareToEncodeFrames(); s != enc::kOk)
    throw VideoToolboxError("VTCompressionSessionPrepareToEncodeFrames",
                            s);  // the release invalidates

  std::optional<bool> hardware = session->UsingHardwareAcceleratedVideoEncoder();
  std::string refusedText;
  for (const std::string& key : refused) refusedText += (refusedText.empty() ? "" : ", ") + key;
  log.information(
      kCategory,
      fmt::format("Session {}x{} {}, hardware in use: {}, data rate limits: {}, refused: {}.",
                  configuration.width, configuration.height, Name(configuration.kind),
                  hardware ? (*hardware ? "true" : "false") : "unread (0)",
                  encoder->hasDataRateLimits_ ? "true" : "false",
                  refused.empty() ? "none" : refusedText));
  return encoder;
}

VideoToolboxEncoder::VideoToolboxEncoder(const EncoderConfiguration& configuration,
                                         std::shared_ptr<enc::CompressionSession> session,
                                         shared::HelperLog& log)
    : configuration_(configuration), session_(std::move(session)), log_(log) {}

VideoToolboxEncoder::~VideoToolboxEncoder() { invalidateOnce(); }

void VideoToolboxEncoder::encode(const CapturedFrame& frame, bool forceKeyframe,
                                 OnOutput onOutput) {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_)
      throw VideoToolboxError("VTCompressionSessionEncodeFrame", kInvalidSessionStatus);
  }
  const uint64_t captureTime = frame.hostTimeMicros;
  const int64_t presentation =
      static_cast<int64_t>(std::min<uint64_t>(captureTime, std::numeric_limits<int64_t>::max()));
  std::weak_ptr<VideoToolboxEncoder> weak = weak_from_this();
  int32_t status =
      session_->EncodeFrame(frame.pixelBuffer, presentation, 1'000'000, forceKeyframe,
                            [weak, captureTime, onOutput = std::move(onOutput)](
                                int32_t status, uint32_t flags, const enc::EncodedSample* sample) {
                              if (auto self = weak.lock())
                                self->output(status, flags, sample, captureTime, onOutput);
                            });
  if (status != enc::kOk) throw VideoToolboxError("VTCompressionSessionEncodeFrame", status);
}

void VideoToolboxEncoder::output(int32_t status, uint32_t flags, const enc::EncodedSample* sample,
                                 uint64_t captureTime, const OnOutput& onOutput) {
  if (status != enc::kOk) {
    logOutputFailure(fmt::format("Encoding failed with status {}.", status));
    onOutput(EncodedAccessUnit{{}, captureTime});
    return;
  }
  if ((flags & enc::kInfoFrameDropped) != 0 || !sample) return;
  if (sample->data.empty()) {
    logOutputFailure("An encoded frame had no format or no data.");
    onOutput(EncodedAccessUnit{{}, captureTime});
    return;
  }
  logProfileOnce(sample->parameter_sets);
  std::vector<shared::ByteView> sets;
  for (const auto& set : sample->parameter_sets)
    if (!set.empty()) sets.emplace_back(set.data(), set.size());
  try {
    std::vector<uint8_t> annexB = shared::AvccToAnnexB::convert(
        shared::ByteView(sample->data.data(), sample->data.size()), sample->nal_length_size, sets);
    onOutput(EncodedAccessUnit{std::move(annexB), captureTime});
  } catch (const shared::AvccToAnnexB::ConversionError& error) {
    logOutputFailure(
        fmt::format("An encoded frame could not be converted to Annex B: {}.", error.text()));
    onOutput(EncodedAccessUnit{{}, captureTime});
  }
}

void VideoToolboxEncoder::logOutputFailure(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    if (outputFailureLogged_) return;
    outputFailureLogged_ = true;
  }
  log_.warning(kCategory, message);
}

void VideoToolboxEncoder::logProfileOnce(const std::vector<std::vector<uint8_t>>& parameterSets) {
  for (const auto& set : parameterSets) {
    if (set.empty() || (set[0] & ipc::H264::typeMask) != ipc::H264::sps) continue;
    auto profile =
        shared::SequenceParameterSetProfile::from(shared::ByteView(set.data(), set.size()));
    if (!profile) return;  // the next output tries again
    {
      std::lock_guard lock(mutex_);
      if (profileLogged_) return;
      profileLogged_ = true;
    }
    const bool constrained = profile->isConstrainedBaseline();
    log_.log(constrained ? shared::HelperLogLevel::information : shared::HelperLogLevel::warning,
             kCategory,
             fmt::format("Stream profile-level-id {}, Constrained Baseline: {}.",
                         profile->profileLevelID(), constrained ? "true" : "false"));
    return;
  }
}

bool VideoToolboxEncoder::setBitrate(uint32_t bitsPerSecond) {
  if (session_->SetProperty(enc::Property::kAverageBitRate,
                            enc::PropertyValue::Int(std::min<int64_t>(bitsPerSecond, kMaxInt32))) !=
      enc::kOk)
    return false;
  if (!hasDataRateLimits_) return true;
  return session_->SetProperty(enc::Property::kDataRateLimits,
                               enc::PropertyValue::DataRate(RateLimitFor(bitsPerSecond))) ==
         enc::kOk;
}

bool VideoToolboxEncoder::setFrameRate(uint32_t framesPerSecond) {
  return session_->SetProperty(enc::Property::kExpectedFrameRate,
                               enc::PropertyValue::Int(framesPerSecond)) == enc::kOk;
}

void VideoToolboxEncoder::invalidate() { invalidateOnce(); }

void VideoToolboxEncoder::invalidateOnce() {
  {
    std::lock_guard lock(mutex_);
    if (invalidated_) return;
    invalidated_ = true;
  }
  session_->CompleteFrames();
  session_->Invalidate();
}

}  // namespace trd::agent::capture
