#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "daemon/sessions/rtc_event_queue.h"
#include "daemon/sessions/rtc_events.h"
#include "daemon/sessions/rtc_exception.h"
#include "daemon/sessions/video_sender.h"

namespace trd::daemon::sessions {

class RtcPeerConnection;

namespace detail {
struct TrackCore;
}  // namespace detail

// H.264 levels the offer can announce (with Constrained Baseline).
enum class RtcH264Level {
  Level31,  // "42e01f": up to 1280x720 at 30 frame/s
  Level40,  // "42e028": up to 1920x1080 at 30 frame/s
};
RtcH264Level RtcH264LevelFor(uint32_t width, uint32_t height);

// The send-only H.264 track of a peer connection.
class RtcVideoTrack final : public IVideoSender {
 public:
  static std::shared_ptr<RtcVideoTrack> Add(RtcPeerConnection& pc, uint32_t ssrc, int payload_type,
                                            const std::string& mid, const std::string& name,
                                            bool remb_wanted,
                                            RtcH264Level level = RtcH264Level::Level40);
  ~RtcVideoTrack() override;
  RtcVideoTrack(const RtcVideoTrack&) = delete;
  RtcVideoTrack& operator=(const RtcVideoTrack&) = delete;

  // Sends one Annex B access unit, time-stamped with the send time. False when
  // the engine refused it.
  bool TrySendFrame(std::span<const uint8_t> access_unit) override;
  RtcEventQueue<RtcTrackEvent>& Events();
  uint32_t Ssrc() const { return ssrc_; }
  void Dispose();

  // Counters of the engine, for tests and diagnostics.
  struct Counters {
    uint64_t RetransmittedPackets = 0;
  };
  Counters ReadCounters() const;

 private:
  RtcVideoTrack() = default;
  uint32_t ssrc_ = 0;
  std::shared_ptr<detail::TrackCore> core_;
};

}  // namespace trd::daemon::sessions
