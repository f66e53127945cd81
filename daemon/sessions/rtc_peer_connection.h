#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "daemon/sessions/rtc_event_queue.h"
#include "daemon/sessions/rtc_events.h"
#include "daemon/sessions/rtc_exception.h"
#include "daemon/sessions/rtc_log.h"
#include "daemon/sessions/video_sender.h"

namespace trd::daemon::sessions {

namespace detail {
struct PeerCore;
struct ChannelCore;
struct TrackCore;
}  // namespace detail

class RtcDataChannel;
namespace detail {
std::shared_ptr<RtcDataChannel> MakeChannel(std::string label, std::shared_ptr<ChannelCore> core);
}  // namespace detail

// The media engine, bound once per process before the first peer connection.
// Binding initialises the engine and checks that every element a session needs
// is present; a missing one fails with RtcEngineUnavailable.
class RtcEngine {
 public:
  static void Bind();
  static bool IsBound();
};

struct RtcPeerOptions {
  // The local description is created once this many data channels exist
  // (the session creates "control", "input" and "clipboard" before it).
  int DataChannelsBeforeOffer = 3;
  // Interfaces ICE gathers on; empty for every interface except loopback.
  std::vector<std::string> LocalAddresses;
  // Fault injection for tests: the share (0..1) of outgoing original video
  // packets dropped after the retransmission history, so that NACK repairs them.
  double OutgoingVideoLoss = 0;
  IRtcLog* Log = nullptr;
};

class RtcDataChannel;
class RtcVideoTrack;

// One peer connection: a pipeline of its own with one webrtcbin. The offer is
// made automatically and arrives as RtcLocalDescription.
class RtcPeerConnection : public std::enable_shared_from_this<RtcPeerConnection> {
 public:
  // `ice_urls` as RtcIceServers::From gives them.
  static std::shared_ptr<RtcPeerConnection> Create(const std::vector<std::string>& ice_urls,
                                                   RtcPeerOptions options = {});
  ~RtcPeerConnection();
  RtcPeerConnection(const RtcPeerConnection&) = delete;
  RtcPeerConnection& operator=(const RtcPeerConnection&) = delete;

  RtcEventQueue<RtcPeerEvent>& Events();

  void SetRemoteDescription(const std::string& sdp, const std::string& type);
  void AddRemoteCandidate(const std::string& candidate, const std::optional<std::string>& mid);
  std::shared_ptr<RtcDataChannel> CreateDataChannel(const std::string& label);
  // Posts every incoming RTCP compound packet as RtcRtcpReceived.
  void ReportReceivedPackets();
  void Dispose();
  bool IsDisposed() const;

 private:
  friend class RtcVideoTrack;
  RtcPeerConnection() = default;
  void StartNegotiation();
  std::shared_ptr<detail::PeerCore> core_;
};

class RtcDataChannel {
 public:
  ~RtcDataChannel();
  RtcDataChannel(const RtcDataChannel&) = delete;
  RtcDataChannel& operator=(const RtcDataChannel&) = delete;

  const std::string& Label() const { return label_; }
  // Sends `text` (UTF-8, no NUL, at most 65,536 bytes) as one text message.
  void Send(const std::string& text);
  uint64_t BufferedAmount() const;
  RtcEventQueue<RtcChannelEvent>& Events();
  void Dispose();

  static constexpr size_t kMaxMessageSize = 65536;

 private:
  friend class RtcPeerConnection;
  friend std::shared_ptr<RtcDataChannel> detail::MakeChannel(std::string,
                                                             std::shared_ptr<detail::ChannelCore>);
  RtcDataChannel() = default;
  std::string label_;
  std::shared_ptr<detail::ChannelCore> core_;
};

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
    uint64_t DroppedForTest = 0;
  };
  Counters ReadCounters() const;

 private:
  RtcVideoTrack() = default;
  uint32_t ssrc_ = 0;
  std::shared_ptr<detail::TrackCore> core_;
};

}  // namespace trd::daemon::sessions
