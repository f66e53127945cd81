// Fuzzes the reader of the relay's frames, which reads whatever the relay sends. No input may
// crash or throw; every frame is a message, or refused or ignored with its problem; a session
// id it keeps is one the daemon may write back.
#include <cstddef>
#include <cstdint>
#include <span>

#include "daemon/remote/relay_frames.h"
#include "daemon/remote/remote_contract.h"

using namespace trd::daemon::remote;

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

std::optional<std::string> SessionOf(const RelayInbound& m) {
  if (auto* r = std::get_if<RelayRequest>(&m)) return r->SessionId;
  if (auto* a = std::get_if<RelayAnswer>(&m)) return a->SessionId;
  if (auto* c = std::get_if<RelayCandidate>(&m)) return c->SessionId;
  if (auto* b = std::get_if<RelayBye>(&m)) return b->SessionId;
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const RelayFrame frame = RelayFrame::Parse(std::span(data, size));
  (void)LogText(frame);
  switch (frame.Kind) {
    case RelayFrameKind::Message: {
      Check(frame.Message.has_value() && !frame.Problem);
      if (std::optional<std::string> session = SessionOf(*frame.Message)) {
        Check(RemoteContract::IsSessionId(*session));
        (void)RelayOutbound::Ready(*session);
      }
      if (auto* w = std::get_if<RelayWelcome>(&*frame.Message)) {
        Check(w->HeartbeatSeconds >= 1 && w->HeartbeatSeconds <= 3600);
        Check(RemoteContract::IsDeviceId(w->DeviceId));
      }
      if (auto* r = std::get_if<RelayRequest>(&*frame.Message)) {
        Check(r->Operations != AllowedOperations::None);
        Check(!r->IceServers || !r->IceServers->empty());
      }
      break;
    }
    case RelayFrameKind::Ignored:
      Check(!frame.Message && frame.Problem && !frame.Type && !frame.SessionId);
      break;
    case RelayFrameKind::Rejected:
      Check(!frame.Message && frame.Problem && !frame.Problem->empty());
      if (frame.SessionId) {
        Check(frame.Type.has_value());
        (void)RelayOutbound::Declined(*frame.SessionId, RelayDeclineReason::NotReady, {});
      }
      break;
  }
  return 0;
}
