#include "daemon/sessions/rtc_rtcp.h"

#include <cstring>
#include <limits>

namespace trd::daemon::sessions {

uint32_t RembBitrate(std::span<const uint8_t> fci) {
  if (fci.size() < 8 || std::memcmp(fci.data(), "REMB", 4) != 0) return 0;
  const uint8_t* p = fci.data() + 5;
  const uint32_t exponent = p[0] >> 2;
  const uint64_t mantissa = (uint64_t(p[0] & 0x03) << 16) | (uint64_t(p[1]) << 8) | p[2];
  if (mantissa == 0) return 0;
  // From an exponent of 40 on the rate passes 32 bits whatever the mantissa,
  // and the shift itself would soon pass 64.
  const uint64_t bitrate =
      exponent >= 40 ? std::numeric_limits<uint64_t>::max() : mantissa << exponent;
  return bitrate > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(bitrate);
}

std::optional<RtcTrackEvent> ReadVideoFeedback(uint32_t packet_type, uint32_t format,
                                               uint32_t media_ssrc, std::span<const uint8_t> fci,
                                               uint32_t track_ssrc, bool remb_wanted) {
  if (packet_type != kRtcpPayloadFeedback) return std::nullopt;
  if (format == kPsfbPictureLoss || format == kPsfbFullIntraRequest) {
    // A full intra request names the SSRC in its FCI and leaves the media
    // SSRC zero.
    if (media_ssrc == track_ssrc || media_ssrc == 0) return RtcKeyframeRequested{};
    return std::nullopt;
  }
  if (format == kPsfbApplication && remb_wanted) {
    const uint32_t bitrate = RembBitrate(fci);
    if (bitrate > 0) return RtcBitrateEstimated{bitrate};
  }
  return std::nullopt;
}

}  // namespace trd::daemon::sessions
