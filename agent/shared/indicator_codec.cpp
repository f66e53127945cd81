#include "agent/shared/indicator_codec.h"

#include <chrono>
#include <limits>

#include "Ipc/local_ipc.pb.h"
#include "ipc/shared_limits.h"

namespace trd::agent::shared {

namespace pb = tovanremotedesktop::ipc::v1;

namespace {

using codec_detail::Serialize;

// Years 1 to 9999, as the schema's timestamp allows.
constexpr int64_t kMinSeconds = -62'135'596'800;
constexpr int64_t kMaxSeconds = 253'402'300'799;

ViewerSession::Instant InstantOf(const google::protobuf::Timestamp& t) {
  if (t.seconds() < kMinSeconds || t.seconds() > kMaxSeconds || t.nanos() < 0 ||
      t.nanos() > 999'999'999) {
    throw CodecViolation::outOfRange("ViewerSession.started_at");
  }
  using Clock = std::chrono::system_clock;
  using Duration = Clock::duration;
  // The clock's own range is narrower than the timestamp's (nanosecond ticks
  // reach the years 1677 to 2262); instants beyond it are held at its ends.
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(Duration::max()).count() - 1;
  if (t.seconds() > limit) return Clock::time_point::max();
  if (t.seconds() < -limit) return Clock::time_point::min();
  return Clock::time_point(
      std::chrono::duration_cast<Duration>(std::chrono::seconds(t.seconds())) +
      std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(t.nanos())));
}

}  // namespace

std::vector<uint8_t> IndicatorCodec::hello() {
  pb::IndicatorToService envelope;
  envelope.mutable_hello()->set_protocol_version(ipc::IpcLimits::protocolVersion);
  return Serialize(envelope);
}

std::vector<uint8_t> IndicatorCodec::encode(const IndicatorOutbound& message) {
  pb::IndicatorToService envelope;
  if (const auto* clip = message.as<IndicatorOutbound::ClipboardText>()) {
    envelope.mutable_clipboard_text()->set_text(clip->text);
  } else {
    envelope.mutable_stop();
  }
  return Serialize(envelope);
}

IndicatorStatus IndicatorCodec::status(const pb::IndicatorStatus& wire) {
  std::vector<ViewerSession> sessions;
  sessions.reserve(static_cast<size_t>(wire.sessions_size()));
  for (const pb::ViewerSession& s : wire.sessions()) {
    std::optional<ViewerSession::Instant> startedAt;
    if (s.has_started_at()) startedAt = InstantOf(s.started_at());
    sessions.emplace_back(
        s.viewer_display_name(),
        s.access() == pb::SESSION_ACCESS_CONTROL ? ViewerAccess::control : ViewerAccess::view,
        startedAt, s.clipboard());
  }
  CloseBlockHolder holder = CloseBlockHolder::nobody;
  switch (static_cast<int>(wire.close_block())) {
    case pb::CLOSE_BLOCK_HOLDER_THIS_SIGN_IN:
      holder = CloseBlockHolder::thisSignIn;
      break;
    case pb::CLOSE_BLOCK_HOLDER_OTHER:
      holder = CloseBlockHolder::another;
      break;
    default:
      holder = CloseBlockHolder::nobody;
      break;
  }
  return IndicatorStatus(std::move(sessions), holder);
}

IndicatorInbound IndicatorCodec::decode(std::span<const uint8_t> body) {
  pb::ServiceToIndicator envelope;
  codec_detail::Parse(body, envelope);
  using M = pb::ServiceToIndicator;
  switch (envelope.message_case()) {
    case M::kWelcome:
      return {IndicatorWelcome{envelope.welcome().protocol_version()}};
    case M::kStatus:
      return {status(envelope.status())};
    case M::kClipboardText:
      if (!ipc::ClipboardLimits::fits(envelope.clipboard_text().text())) {
        throw CodecViolation::outOfRange("ClipboardText.text");
      }
      return {IndicatorClipboardText{envelope.clipboard_text().text()}};
    case M::kSupportFilePart:
    case M::kSupportFileResult:
    case M::kUninstallResult:
      return {IndicatorIgnored{}};
    case M::MESSAGE_NOT_SET:
      break;
  }
  throw CodecViolation::emptyEnvelope();
}

}  // namespace trd::agent::shared
