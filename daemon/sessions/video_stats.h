#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "daemon/sessions/bitrate_controller.h"

namespace trd::daemon::sessions {

// One period of a viewer's video counts; its text is the periodic video line
// of the daemon's log.
struct VideoStatsSample {
  std::chrono::nanoseconds Elapsed{};
  bool Final = false;
  VideoTarget Target;
  int32_t FramesFromHelper = 0;
  int32_t HeldBack = 0;
  int32_t AwaitingKeyframe = 0;
  int32_t FramesSent = 0;
  int64_t BytesSent = 0;
  int32_t KeyframesSent = 0;
  int32_t LargestKeyframe = 0;
  int32_t FailedSends = 0;
  int32_t KeyframeRequests = 0;
  int32_t ReceiverReports = 0;
  std::optional<double> HighestLoss;
  std::optional<double> LastLoss;
  std::optional<std::chrono::nanoseconds> SmallestRoundTrip;
  std::optional<std::chrono::nanoseconds> LargestRoundTrip;
  std::optional<uint32_t> LastRemb;
  std::optional<EncoderKind> Encoder;

  bool operator==(const VideoStatsSample&) const = default;
  static std::string Format(const VideoStatsSample& sample);
};

// Counts what happens to one attached viewer's video; every operation takes
// its own lock briefly, so the relay's and the session's loops may call it at
// once.
class VideoStats {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr auto kPeriod = std::chrono::seconds(30);

  explicit VideoStats(Clock clock = &std::chrono::steady_clock::now);

  void OnFrameFromHelper();
  void OnHeldBack();
  void OnAwaitingKeyframe();
  void OnSent(int64_t size, bool keyframe);
  void OnSendFailed();
  void OnKeyframeRequested();
  void OnReport(double loss, std::optional<std::chrono::nanoseconds> round_trip);
  void OnRemb(uint32_t estimate);
  void OnEncoder(std::optional<EncoderKind> kind);

  bool IsDue() const;
  std::optional<VideoStatsSample> TakeIfDue(VideoTarget target);
  std::optional<VideoStatsSample> TakeRest(VideoTarget target);

 private:
  VideoStatsSample TakeLocked(VideoTarget target, bool final_sample);

  Clock clock_;
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point period_start_;
  VideoStatsSample counts_;  // Elapsed, Final and Target unused here
  bool activity_ = false;
};

}  // namespace trd::daemon::sessions
