#include "agent/shared/proto_codec.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "Ipc/local_ipc.pb.h"
#include "ipc/shared_limits.h"

namespace trd::agent::shared {

namespace pb = tovanremotedesktop::ipc::v1;

CodecViolation::CodecViolation(Case c, std::string name) : case_(c), name_(std::move(name)) {
  switch (c) {
    case Case::outOfRange:
      text_ = fmt::format("outOfRange(\"{}\")", name_);
      break;
    case Case::notAMessage:
      text_ = "notAMessage";
      break;
    case Case::emptyEnvelope:
      text_ = "emptyEnvelope";
      break;
  }
}

namespace codec_detail {

template <class Message>
void Parse(std::span<const uint8_t> body, Message& message) {
  google::protobuf::io::CodedInputStream input(body.data(), static_cast<int>(body.size()));
  input.SetRecursionLimit(100);
  if (!message.MergeFromCodedStream(&input) || !input.ConsumedEntireMessage()) {
    throw CodecViolation::notAMessage();
  }
}

template void Parse<pb::ServiceToHelper>(std::span<const uint8_t>, pb::ServiceToHelper&);
template void Parse<pb::ServiceToIndicator>(std::span<const uint8_t>, pb::ServiceToIndicator&);

template <class Message>
std::vector<uint8_t> Serialize(const Message& message) {
  std::vector<uint8_t> out(message.ByteSizeLong());
  if (!message.SerializeToArray(out.data(), static_cast<int>(out.size()))) {
    throw std::runtime_error("serialization failed");
  }
  return out;
}

template std::vector<uint8_t> Serialize<pb::HelperToService>(const pb::HelperToService&);
template std::vector<uint8_t> Serialize<pb::IndicatorToService>(const pb::IndicatorToService&);

}  // namespace codec_detail

namespace {

using codec_detail::Serialize;

pb::HelperFault ToWire(HelperFault fault) {
  switch (fault) {
    case HelperFault::noH264Encoder:
      return pb::HELPER_FAULT_NO_H264_ENCODER;
    case HelperFault::captureUnavailable:
      return pb::HELPER_FAULT_CAPTURE_UNAVAILABLE;
    case HelperFault::screenRecordingDenied:
      return pb::HELPER_FAULT_SCREEN_RECORDING_DENIED;
    case HelperFault::accessibilityDenied:
      return pb::HELPER_FAULT_ACCESSIBILITY_DENIED;
    case HelperFault::remoteDesktopDenied:
      return pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED;
    case HelperFault::grantsNeedRestart:
      return pb::HELPER_FAULT_GRANTS_NEED_RESTART;
    case HelperFault::remoteDesktopUnknown:
      return pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN;
  }
  return pb::HELPER_FAULT_UNSPECIFIED;
}

uint32_t ClampToUint32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

EncoderSettings Settings(const pb::EncoderSettings& s) {
  if (s.target_bitrate_bps() < ipc::VideoSettingsLimits::minBitrateBps ||
      s.target_bitrate_bps() > ipc::VideoSettingsLimits::maxBitrateBps ||
      s.max_frame_rate() < ipc::VideoSettingsLimits::minFrameRate ||
      s.max_frame_rate() > ipc::VideoSettingsLimits::maxFrameRate) {
    throw CodecViolation::outOfRange("EncoderSettings");
  }
  return EncoderSettings{s.target_bitrate_bps(), s.max_frame_rate()};
}

}  // namespace

std::vector<uint8_t> ProtoCodec::hello() {
  pb::HelperToService envelope;
  envelope.mutable_hello()->set_protocol_version(ipc::IpcLimits::protocolVersion);
  return Serialize(envelope);
}

std::vector<uint8_t> ProtoCodec::encode(const HelperMessage& message) {
  pb::HelperToService envelope;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, HelperMessage::Health>) {
          auto* health = envelope.mutable_health();
          for (const HelperFault f : m.faults) health->add_faults(ToWire(f));
        } else if constexpr (std::is_same_v<T, HelperMessage::DesktopChanged>) {
          auto* d = envelope.mutable_desktop_changed();
          d->set_desktop(m.desktop == InputDesktop::userSession ? pb::INPUT_DESKTOP_DEFAULT
                                                                : pb::INPUT_DESKTOP_WINLOGON);
          d->set_sequence(m.sequence);
          d->set_screen_locked(m.screenLocked);  // always present, false included
        } else if constexpr (std::is_same_v<T, HelperMessage::VideoFormat>) {
          auto* f = envelope.mutable_video_format();
          f->set_codec(pb::VIDEO_CODEC_H264);
          f->set_width(ClampToUint32(m.width));
          f->set_height(ClampToUint32(m.height));
          f->set_encoder(pb::VIDEO_ENCODER_UNSPECIFIED);
        } else if constexpr (std::is_same_v<T, HelperMessage::VideoFrame>) {
          auto* f = envelope.mutable_video_frame();
          f->set_capture_time_us(m.captureTimeMicros);
          f->set_keyframe(m.keyframe);
          f->set_access_unit(m.accessUnit.data(), m.accessUnit.size());
        } else {
          envelope.mutable_user_stopped_sharing();
        }
      },
      message.value);
  return Serialize(envelope);
}

InboundMessage ProtoCodec::decode(std::span<const uint8_t> body) {
  pb::ServiceToHelper envelope;
  codec_detail::Parse(body, envelope);
  const uint32_t sequence = envelope.desktop_sequence();
  auto input = [&](InputEvent event) {
    return InboundMessage{DaemonMessage::input(std::move(event), sequence)};
  };
  // An input case whose values are out of range is refused under its own name.
  auto check_input = [&](const char* name) {
    if (!ipc::InputLimits::IsValid(envelope)) throw CodecViolation::outOfRange(name);
  };
  using M = pb::ServiceToHelper;
  switch (envelope.message_case()) {
    case M::MESSAGE_NOT_SET:
      throw CodecViolation::emptyEnvelope();
    case M::kWelcome:
      return InboundMessage{InboundMessage::Welcome{envelope.welcome().protocol_version()}};
    case M::kStartVideo:
      if (!envelope.start_video().has_settings())
        throw CodecViolation::outOfRange("EncoderSettings");
      return InboundMessage{DaemonMessage::startVideo(Settings(envelope.start_video().settings()))};
    case M::kStopVideo:
      return InboundMessage{DaemonMessage::stopVideo()};
    case M::kEncoderSettings:
      return InboundMessage{DaemonMessage::encoderSettings(Settings(envelope.encoder_settings()))};
    case M::kKeyframeRequest:
      return InboundMessage{DaemonMessage::keyframeRequest()};
    case M::kPointerMove: {
      check_input("PointerMove");
      const auto& m = envelope.pointer_move();
      return input(InputEvent::pointerMove(m.x(), m.y()));
    }
    case M::kPointerButton: {
      check_input("PointerButton");
      const auto& m = envelope.pointer_button();
      MouseButton button;
      switch (m.button()) {
        case pb::MOUSE_BUTTON_LEFT:
          button = MouseButton::left;
          break;
        case pb::MOUSE_BUTTON_RIGHT:
          button = MouseButton::right;
          break;
        case pb::MOUSE_BUTTON_MIDDLE:
          button = MouseButton::middle;
          break;
        case pb::MOUSE_BUTTON_BACK:
          button = MouseButton::back;
          break;
        case pb::MOUSE_BUTTON_FORWARD:
          button = MouseButton::forward;
          break;
        default:
          throw CodecViolation::outOfRange("PointerButton");
      }
      return input(InputEvent::pointerButton(button, m.pressed()));
    }
    case M::kPointerWheel: {
      check_input("PointerWheel");
      const auto& m = envelope.pointer_wheel();
      return input(InputEvent::pointerWheel(m.delta_x(), m.delta_y()));
    }
    case M::kKeyInput: {
      check_input("KeyInput");
      const auto& m = envelope.key_input();
      const ScanCode code{static_cast<uint8_t>(m.scan_code()), m.extended()};
      if (m.has_caps_lock())
        return input(InputEvent::keyWithCapsLock(code, m.pressed(), m.caps_lock()));
      return input(InputEvent::key(code, m.pressed()));
    }
    case M::kTextInput: {
      check_input("TextInput");
      return input(InputEvent::text(envelope.text_input().text()));
    }
    case M::kRequestGrants:
      switch (envelope.request_grants().grant()) {
        case pb::HELPER_GRANT_SCREEN_RECORDING:
          return InboundMessage{DaemonMessage::requestGrants(HelperGrant::screenRecording)};
        case pb::HELPER_GRANT_ACCESSIBILITY:
          return InboundMessage{DaemonMessage::requestGrants(HelperGrant::accessibility)};
        case pb::HELPER_GRANT_REMOTE_DESKTOP:
          return InboundMessage{DaemonMessage::requestGrants(HelperGrant::remoteDesktop)};
        default:
          throw CodecViolation::outOfRange("RequestGrants");
      }
  }
  throw CodecViolation::emptyEnvelope();
}

}  // namespace trd::agent::shared
