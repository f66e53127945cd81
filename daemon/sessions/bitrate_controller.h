#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "ipc/shared_limits.h"

namespace trd::daemon::sessions {

// One viewer's video target.
struct VideoTarget {
  uint32_t BitrateBps = 0;
  uint32_t FrameRate = 0;
  bool operator==(const VideoTarget&) const = default;
};

// The encoder the agent reports in its video format.
enum class EncoderKind : int32_t { Hardware = 0, Software = 1 };

struct BitrateTuning {
  double BackOffLoss = 0.05;
  std::chrono::nanoseconds CongestionLasts{};
  std::chrono::nanoseconds MinChangeSpacing{};
  bool BackOffToLoss = false;
  std::optional<double> RembShare;
  bool operator==(const BitrateTuning&) const = default;

  static BitrateTuning Responsive();
};

struct BitrateTunings {
  BitrateTuning Hardware;
  BitrateTuning Software;
  BitrateTuning Unreported;

  const BitrateTuning& For(std::optional<EncoderKind> kind) const;
  bool ReadRemb() const;
  static BitrateTunings Uniform(const BitrateTuning& tuning);
};

struct ReceiverReportBlock {
  uint32_t Source = 0;
  double LossFraction = 0;
  uint32_t LastSenderReport = 0;
  uint32_t DelaySinceLastSenderReport = 0;  // 1/65536 s
  bool operator==(const ReceiverReportBlock&) const = default;
};

class RtcpReceiverReports {
 public:
  // The report blocks about `own_ssrc` in an RTCP compound packet; parsing
  // ends where the packet stops making sense.
  static std::vector<ReceiverReportBlock> Parse(std::span<const uint8_t> packet, uint32_t own_ssrc);
  // The round trip from the block's LSR and DLSR, measured against the wall
  // clock (the NTP times of the reports are wall-clock times).
  static std::optional<std::chrono::nanoseconds> RoundTrip(
      const ReceiverReportBlock& block, std::chrono::system_clock::time_point now);
  // The middle 32 bits of the NTP timestamp of `time`.
  static uint32_t NtpMiddle(std::chrono::system_clock::time_point time);
};

// Decides one viewer's video target from what the viewer reports. Congestion
// and clean runs and change spacing are timed on the monotonic clock, so a
// step of the wall clock neither freezes nor rushes it. Not thread-safe.
class BitrateController {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // The encoder settings' range the agent accepts.
  static constexpr uint32_t kMinBitrate = trd::ipc::VideoSettingsLimits::minBitrateBps;
  static constexpr uint32_t kMaxBitrate = trd::ipc::VideoSettingsLimits::maxBitrateBps;

  BitrateController(uint32_t start_bitrate, uint32_t ceiling, uint32_t max_frame_rate,
                    BitrateTunings tunings);

  VideoTarget Target() const { return {bitrate_, frame_rate_}; }
  uint32_t Ceiling() const;
  std::optional<uint32_t> RembCeiling() const { return remb_ceiling_; }

  void OnEncoder(std::optional<EncoderKind> kind);
  std::optional<VideoTarget> SetCeilings(uint32_t bitrate_ceiling, uint32_t max_frame_rate,
                                         Instant now);
  std::optional<VideoTarget> OnRemb(uint32_t estimate, Instant now);
  std::optional<VideoTarget> OnReport(double loss,
                                      std::optional<std::chrono::nanoseconds> round_trip,
                                      Instant now);

  static uint32_t FrameRateFor(uint32_t bitrate, uint32_t maximum);

 private:
  std::optional<VideoTarget> ChangedSince(VideoTarget before) const;
  bool PendingDropWaits(Instant now) const;
  void TakeRembDrop(Instant now);
  bool Queueing(std::optional<std::chrono::nanoseconds> round_trip, Instant now);
  void BackOff(double loss, Instant now);
  void Increase(Instant now);
  bool SpacedFromLastChange(Instant now) const;

  BitrateTunings tunings_;
  BitrateTuning tuning_;
  std::deque<std::pair<int64_t, std::chrono::nanoseconds>> round_trips_;
  uint32_t ceiling_;
  uint32_t max_frame_rate_;
  uint32_t bitrate_;
  uint32_t frame_rate_;
  std::optional<uint32_t> remb_ceiling_;
  std::optional<uint32_t> last_remb_;
  std::optional<std::pair<uint32_t, Instant>> pending_drop_;
  std::optional<Instant> congestion_seen_;
  std::optional<Instant> congested_since_;
  std::optional<Instant> last_back_off_;  // none: the earliest time
  std::optional<Instant> last_change_;    // none: the earliest time
  std::optional<Instant> clean_since_;
};

}  // namespace trd::daemon::sessions
