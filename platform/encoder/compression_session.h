#pragma once

// The H.264 compression facility of the platform: a session of fixed picture
// size that takes NV12 pictures with presentation times and hands each
// encoded frame, as length-prefixed NAL units with the stream's parameter sets
// beside them, to a handler on the session's own output thread.
//
// The software kind is libx264 (Constrained Baseline, zero latency, one slice
// per encoder thread with sliced threads for large pictures, no B-frames, no
// periodic IDR, average bit rate under a data-rate cap); the same picture
// submitted again is sent as a picture of skipped macroblocks. The
// hardware kind has no counterpart on this machine: creating it fails unless a
// test has made it available, in which case it encodes through libx264 as well.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/pixel_buffer.h"

namespace trd::platform::encoder {

// Status codes of the facility; 0 is success.
enum Status : int32_t {
  kOk = 0,
  kPropertyNotSupported = -1,
  kInvalidSession = -2,
  kHardwareUnavailable = -3,
  kParameterError = -4,
  kEncoderFailed = -5,
  kNotPrepared = -6,
};

struct Specification {
  // Only a hardware encoder will do.
  bool require_hardware = false;
  // A hardware encoder may be used; false asks for the software one.
  bool enable_hardware = true;
};

enum class ProfileLevel { kConstrainedBaselineAutoLevel, kBaselineAutoLevel, kMainAutoLevel };

// Properties a session takes. Values are checked per key.
enum class Property {
  kProfileLevel,                 // ProfileLevel
  kRealTime,                     // bool
  kAllowFrameReordering,         // bool
  kAverageBitRate,               // int64 bits per second
  kDataRateLimits,               // DataRateLimit
  kExpectedFrameRate,            // int64 frames per second
  kMaxKeyFrameInterval,          // int64 frames
  kMaxKeyFrameIntervalDuration,  // double seconds, 0 = no limit
};

struct DataRateLimit {
  double bytes = 0;
  double seconds = 0;
};

std::string PropertyName(Property key);

struct PropertyValue {
  enum class Type { kBool, kInt, kDouble, kProfile, kDataRate } type = Type::kBool;
  bool b = false;
  int64_t i = 0;
  double d = 0;
  ProfileLevel profile = ProfileLevel::kConstrainedBaselineAutoLevel;
  DataRateLimit rate;
  static PropertyValue Bool(bool v) {
    PropertyValue p;
    p.type = Type::kBool;
    p.b = v;
    return p;
  }
  static PropertyValue Int(int64_t v) {
    PropertyValue p;
    p.type = Type::kInt;
    p.i = v;
    return p;
  }
  static PropertyValue Double(double v) {
    PropertyValue p;
    p.type = Type::kDouble;
    p.d = v;
    return p;
  }
  static PropertyValue Profile(ProfileLevel v) {
    PropertyValue p;
    p.type = Type::kProfile;
    p.profile = v;
    return p;
  }
  static PropertyValue DataRate(DataRateLimit v) {
    PropertyValue p;
    p.type = Type::kDataRate;
    p.rate = v;
    return p;
  }
};

// Bits of the info flags an output carries.
inline constexpr uint32_t kInfoFrameDropped = 1u << 1;

// One encoded frame: NAL units each after a big-endian length of
// `nal_length_size` bytes, and the parameter sets (SPS, PPS, each without a
// start code) that the stream uses.
struct EncodedSample {
  std::vector<uint8_t> data;
  int nal_length_size = 4;
  std::vector<std::vector<uint8_t>> parameter_sets;
  int64_t presentation_value = 0;
  int32_t timescale = 0;
};

// Called once per submitted frame on the session's output thread: with the
// status of the encoding, the info flags and the sample (null when the frame
// was dropped or failed).
using OutputHandler =
    std::function<void(int32_t status, uint32_t info_flags, const EncodedSample* sample)>;

class CompressionSession {
 public:
  // Creates a session, or gives the failing status.
  static int32_t Create(int width, int height, const Specification& specification,
                        std::shared_ptr<CompressionSession>* session);
  virtual ~CompressionSession() = default;

  virtual int32_t SetProperty(Property key, const PropertyValue& value) = 0;
  // Whether the session runs on a hardware encoder.
  virtual std::optional<bool> UsingHardwareAcceleratedVideoEncoder() const = 0;
  virtual int32_t PrepareToEncodeFrames() = 0;
  // Submits one picture; its output reaches `handler` later. A picture whose
  // size differs from the session's is cropped (when it is larger by the
  // rounding to even sides) or scaled.
  virtual int32_t EncodeFrame(const screen::PixelBufferRef& picture, int64_t presentation_value,
                              int32_t timescale, bool force_keyframe, OutputHandler handler) = 0;
  // Emits every frame still in flight and returns when all are out.
  virtual void CompleteFrames() = 0;
  // Ends the session; later submits fail with kInvalidSession.
  virtual void Invalidate() = 0;
};

// Test switches of the hardware kind.
namespace hardware {
// Makes hardware sessions available (they then encode through libx264).
void SetAvailable(bool available);
bool Available();
}  // namespace hardware

// Test switches of the software kind.
namespace testing {
// The next `count` encodes fail as libx264 failing would.
void FailEncodes(int count);
}  // namespace testing

}  // namespace trd::platform::encoder
