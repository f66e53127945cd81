#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sessions/rtc_data_channel.h"
#include "daemon/sessions/rtc_engine.h"
#include "daemon/sessions/rtc_event_queue.h"
#include "daemon/sessions/rtc_events.h"
#include "daemon/sessions/rtc_exception.h"
#include "daemon/sessions/rtc_log.h"

namespace trd::daemon::sessions {

class RtcPeerConnection;

namespace detail {
struct PeerCore;
// The connection's core, for the track that joins it and for test hooks.
const std::shared_ptr<PeerCore>& CoreOf(RtcPeerConnection& pc);
}  // namespace detail

struct RtcPeerOptions {
  // The local description is created once this many data channels exist
  // (the session creates "control", "input" and "clipboard" before it).
  int DataChannelsBeforeOffer = 3;
  // Interfaces ICE gathers on; empty for every interface except loopback.
  std::vector<std::string> LocalAddresses;
  IRtcLog* Log = nullptr;
};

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
  // Hands a viewer's candidate to the engine; one named in mDNS (".local") is left out, as
  // the engine can't resolve it here (the viewer's checks give its address instead).
  void AddRemoteCandidate(const std::string& candidate, const std::optional<std::string>& mid);
  std::shared_ptr<RtcDataChannel> CreateDataChannel(const std::string& label);
  // Posts every incoming RTCP compound packet as RtcRtcpReceived.
  void ReportReceivedPackets();
  // The certificate the viewer presented on each DTLS transport of the connection (media and
  // data channels alike, each transport once), in PEM; an empty text for a transport whose
  // handshake hasn't given one. Empty before the connection has transports.
  std::vector<std::string> RemoteCertificates();
  void Dispose();
  bool IsDisposed() const;
  // The last connection state told (through RtcStateChanged); none before the first.
  std::optional<RtcState> State() const;

 private:
  friend const std::shared_ptr<detail::PeerCore>& detail::CoreOf(RtcPeerConnection& pc);
  RtcPeerConnection() = default;
  void StartNegotiation();
  std::shared_ptr<detail::PeerCore> core_;
};

}  // namespace trd::daemon::sessions
