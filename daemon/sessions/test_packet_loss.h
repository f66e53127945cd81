#pragma once

#include <cstdint>
#include <memory>

#include "daemon/sessions/rtc_peer_connection.h"

namespace trd::daemon::sessions::testing {

// Drops a share of the original video packets a peer connection sends, after
// the retransmission history has kept them, so that the viewer's NACKs must
// repair them. Retransmissions (another SSRC and payload type) pass.
class OutgoingVideoLoss {
 public:
  // `share` from 0 to 1 of the packets with `ssrc` and `payload_type`. Call
  // before the connection negotiates; the loss lasts the connection's life.
  static std::shared_ptr<OutgoingVideoLoss> Inject(RtcPeerConnection& pc, double share,
                                                   uint32_t ssrc, int payload_type);

  // How many packets were dropped so far.
  uint64_t Dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace trd::daemon::sessions::testing
