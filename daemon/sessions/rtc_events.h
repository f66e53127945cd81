#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace trd::daemon::sessions {

class RtcDataChannel;

// Connection states, numbered as the engine numbers them.
enum class RtcState : int32_t {
  New = 0,
  Connecting = 1,
  Connected = 2,
  Disconnected = 3,
  Failed = 4,
  Closed = 5,
};

enum class RtcGatheringState : int32_t { New = 0, InProgress = 1, Complete = 2 };

const char* RtcStateName(RtcState state);
// The member's name ("Connected", "Failed"), as the daemon's log writes it.
std::string_view LogName(RtcState state);

// Events of a peer connection.
struct RtcLocalDescription {
  std::string Sdp;
  std::string Type;
  bool operator==(const RtcLocalDescription&) const = default;
};
struct RtcLocalCandidate {
  std::string Candidate;
  std::optional<std::string> Mid;
  bool operator==(const RtcLocalCandidate&) const = default;
};
struct RtcStateChanged {
  RtcState State;
  bool operator==(const RtcStateChanged&) const = default;
};
struct RtcGatheringStateChanged {
  RtcGatheringState State;
  bool operator==(const RtcGatheringStateChanged&) const = default;
};
// A private copy of one incoming RTCP compound packet.
struct RtcRtcpReceived {
  std::vector<uint8_t> Packet;
  bool operator==(const RtcRtcpReceived&) const = default;
};
// A data channel the remote side opened.
struct RtcDataChannelReceived {
  std::shared_ptr<RtcDataChannel> Channel;
  bool operator==(const RtcDataChannelReceived&) const = default;
};
using RtcPeerEvent =
    std::variant<RtcLocalDescription, RtcLocalCandidate, RtcStateChanged, RtcGatheringStateChanged,
                 RtcRtcpReceived, RtcDataChannelReceived>;

// Events of a data channel.
struct RtcChannelOpened {
  bool operator==(const RtcChannelOpened&) const = default;
};
struct RtcChannelClosed {
  bool operator==(const RtcChannelClosed&) const = default;
};
struct RtcChannelError {
  std::string Message;
  bool operator==(const RtcChannelError&) const = default;
};
struct RtcChannelMessage {
  std::vector<uint8_t> Data;  // for a text message its UTF-8 bytes
  bool IsText = false;
  bool operator==(const RtcChannelMessage&) const = default;
};
using RtcChannelEvent =
    std::variant<RtcChannelOpened, RtcChannelClosed, RtcChannelError, RtcChannelMessage>;

// Events of the video track.
struct RtcTrackOpened {
  bool operator==(const RtcTrackOpened&) const = default;
};
struct RtcTrackClosed {
  bool operator==(const RtcTrackClosed&) const = default;
};
struct RtcKeyframeRequested {
  bool operator==(const RtcKeyframeRequested&) const = default;
};
struct RtcTrackError {
  std::string Message;
  bool operator==(const RtcTrackError&) const = default;
};
struct RtcBitrateEstimated {
  uint32_t BitrateBps = 0;
  bool operator==(const RtcBitrateEstimated&) const = default;
};
using RtcTrackEvent = std::variant<RtcTrackOpened, RtcTrackClosed, RtcKeyframeRequested,
                                   RtcTrackError, RtcBitrateEstimated>;

}  // namespace trd::daemon::sessions
