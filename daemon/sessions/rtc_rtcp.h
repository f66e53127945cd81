// Reading the viewer's RTCP feedback for the video track.

#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "daemon/sessions/rtc_events.h"

namespace trd::daemon::sessions {

// RTCP packet types and payload-specific feedback formats the track reads.
inline constexpr uint32_t kRtcpPayloadFeedback = 206;  // PSFB
inline constexpr uint32_t kPsfbPictureLoss = 1;        // PLI
inline constexpr uint32_t kPsfbFullIntraRequest = 4;   // FIR
inline constexpr uint32_t kPsfbApplication = 15;       // AFB, which carries REMB

// The bit rate of a REMB message in bit/s, from its feedback control
// information ("REMB", the SSRC count, a 6-bit exponent and an 18-bit
// mantissa, the SSRCs), capped at UINT32_MAX; 0 for anything else.
uint32_t RembBitrate(std::span<const uint8_t> fci);

// What one feedback message asks of the track with `track_ssrc`: a keyframe
// (PLI or FIR), a bitrate estimate (REMB, only when `remb_wanted`), or nothing.
std::optional<RtcTrackEvent> ReadVideoFeedback(uint32_t packet_type, uint32_t format,
                                               uint32_t media_ssrc, std::span<const uint8_t> fci,
                                               uint32_t track_ssrc, bool remb_wanted);

}  // namespace trd::daemon::sessions
