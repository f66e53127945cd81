#include "agent/shared/proto_codec.h"

#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"

namespace trd::agent::shared {
namespace {

namespace pb = tovanremotedesktop::ipc::v1;
using Bytes = std::vector<uint8_t>;

Bytes Wire(const pb::ServiceToHelper& m) {
  std::string s = m.SerializeAsString();
  return Bytes(s.begin(), s.end());
}

pb::HelperToService Sent(const HelperMessage& m) {
  const Bytes b = ProtoCodec::encode(m);
  pb::HelperToService out;
  EXPECT_TRUE(out.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return out;
}

CodecViolation Refusal(const Bytes& body) {
  try {
    ProtoCodec::decode(body);
  } catch (const CodecViolation& v) {
    return v;
  }
  ADD_FAILURE() << "accepted";
  return CodecViolation::notAMessage();
}

DaemonMessage Decoded(const pb::ServiceToHelper& m) {
  const InboundMessage in = ProtoCodec::decode(Wire(m));
  const auto* d = std::get_if<DaemonMessage>(&in.value);
  EXPECT_NE(d, nullptr);
  return d ? *d : DaemonMessage::stopVideo();
}

TEST(ProtoCodecTest, HelloAndGoldenEncodings) {
  EXPECT_EQ(ProtoCodec::hello(), (Bytes{0x0A, 0x02, 0x08, 0x01}));
  EXPECT_EQ(ProtoCodec::encode(HelperMessage::userStoppedSharing()), (Bytes{0x3A, 0x00}));
  // health [noH264Encoder, screenRecordingDenied]: packed 2, 5.
  EXPECT_EQ(ProtoCodec::encode(HelperMessage::health(
                {HelperFault::noH264Encoder, HelperFault::screenRecordingDenied})),
            (Bytes{0x12, 0x04, 0x0A, 0x02, 0x02, 0x05}));
  // desktopChanged writes screen_locked even when false.
  EXPECT_EQ(ProtoCodec::encode(HelperMessage::desktopChanged(InputDesktop::userSession, 0, false)),
            (Bytes{0x1A, 0x04, 0x08, 0x01, 0x18, 0x00}));
  EXPECT_EQ(ProtoCodec::encode(HelperMessage::videoFrame(100, true, {0, 0, 0, 1})),
            (Bytes{0x2A, 0x0A, 0x08, 0x64, 0x10, 0x01, 0x1A, 0x04, 0x00, 0x00, 0x00, 0x01}));
}

TEST(ProtoCodecTest, EncodesEveryFaultByItsWireValue) {
  const auto m = Sent(
      HelperMessage::health({HelperFault::noH264Encoder, HelperFault::captureUnavailable,
                             HelperFault::screenRecordingDenied, HelperFault::accessibilityDenied,
                             HelperFault::remoteDesktopDenied, HelperFault::grantsNeedRestart,
                             HelperFault::remoteDesktopUnknown}));
  ASSERT_EQ(m.health().faults_size(), 7);
  const int expected[] = {2, 3, 5, 6, 7, 8, 9};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(m.health().faults(i), expected[i]);
}

TEST(ProtoCodecTest, VideoFormatClampsToUint32) {
  auto m = Sent(HelperMessage::videoFormat(-1, 5'000'000'000));
  EXPECT_EQ(m.video_format().width(), 0u);
  EXPECT_EQ(m.video_format().height(), 4'294'967'295u);
  EXPECT_EQ(m.video_format().codec(), pb::VIDEO_CODEC_H264);
  m = Sent(HelperMessage::desktopChanged(InputDesktop::loginWindow, 9, true));
  EXPECT_EQ(m.desktop_changed().desktop(), pb::INPUT_DESKTOP_WINLOGON);
  EXPECT_TRUE(m.desktop_changed().has_screen_locked());
}

TEST(ProtoCodecTest, EnvelopeErrors) {
  EXPECT_EQ(Refusal({}), CodecViolation::emptyEnvelope());
  EXPECT_EQ(Refusal({0x60, 0x07}), CodecViolation::emptyEnvelope());      // desktop_sequence 7 only
  EXPECT_EQ(Refusal({0x0A, 0x05, 0x08}), CodecViolation::notAMessage());  // length beyond the end
  EXPECT_EQ(Refusal({0x52, 0x02, 0xFF, 0xFE}),
            CodecViolation::notAMessage());  // text_input not UTF-8
  EXPECT_EQ(CodecViolation::outOfRange("PointerMove").description(), "outOfRange(\"PointerMove\")");
}

TEST(ProtoCodecTest, WelcomeAndPlainRequests) {
  pb::ServiceToHelper m;
  m.mutable_welcome()->set_protocol_version(2);
  EXPECT_EQ(ProtoCodec::decode(Wire(m)), InboundMessage{InboundMessage::Welcome{2}});
  m.Clear();
  m.mutable_stop_video();
  m.set_desktop_sequence(4);
  EXPECT_EQ(Decoded(m), DaemonMessage::stopVideo());
  m.Clear();
  m.mutable_keyframe_request();
  EXPECT_EQ(Decoded(m), DaemonMessage::keyframeRequest());
}

// Every range check, at and just past its bounds.
TEST(ProtoCodecTest, RangeChecks) {
  struct Case {
    const char* what;
    std::function<void(pb::ServiceToHelper&)> build;
    const char* refusedAs;  // nullptr: accepted
  };
  auto settings = [](uint32_t bps, uint32_t fps, bool start) {
    return [=](pb::ServiceToHelper& m) {
      auto* s = start ? m.mutable_start_video()->mutable_settings() : m.mutable_encoder_settings();
      s->set_target_bitrate_bps(bps);
      s->set_max_frame_rate(fps);
    };
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  std::string emoji2048, emoji2049;
  for (int i = 0; i < 2048; ++i) emoji2048 += emoji;
  emoji2049 = emoji2048 + emoji;
  const Case cases[] = {
      {"start without settings", [](auto& m) { m.mutable_start_video(); }, "EncoderSettings"},
      {"bitrate low edge", settings(100'000, 30, true), nullptr},
      {"bitrate high edge", settings(50'000'000, 60, true), nullptr},
      {"bitrate too low", settings(99'999, 30, true), "EncoderSettings"},
      {"bitrate too high", settings(50'000'001, 30, false), "EncoderSettings"},
      {"frame rate 0", settings(1'000'000, 0, false), "EncoderSettings"},
      {"frame rate 61", settings(1'000'000, 61, false), "EncoderSettings"},
      {"frame rate 1", settings(1'000'000, 1, false), nullptr},
      {"x 65535", [](auto& m) { m.mutable_pointer_move()->set_x(65'535); }, nullptr},
      {"x 65536", [](auto& m) { m.mutable_pointer_move()->set_x(65'536); }, "PointerMove"},
      {"y 65536", [](auto& m) { m.mutable_pointer_move()->set_y(65'536); }, "PointerMove"},
      {"button unspecified", [](auto& m) { m.mutable_pointer_button(); }, "PointerButton"},
      {"button 6",
       [](auto& m) { m.mutable_pointer_button()->set_button(static_cast<pb::MouseButton>(6)); },
       "PointerButton"},
      {"button forward",
       [](auto& m) { m.mutable_pointer_button()->set_button(pb::MOUSE_BUTTON_FORWARD); }, nullptr},
      {"wheel -1200", [](auto& m) { m.mutable_pointer_wheel()->set_delta_x(-1'200); }, nullptr},
      {"wheel -1201", [](auto& m) { m.mutable_pointer_wheel()->set_delta_x(-1'201); },
       "PointerWheel"},
      {"wheel y 1201", [](auto& m) { m.mutable_pointer_wheel()->set_delta_y(1'201); },
       "PointerWheel"},
      {"scan 0", [](auto& m) { m.mutable_key_input()->set_scan_code(0); }, "KeyInput"},
      {"scan 128", [](auto& m) { m.mutable_key_input()->set_scan_code(128); }, "KeyInput"},
      {"scan 127", [](auto& m) { m.mutable_key_input()->set_scan_code(127); }, nullptr},
      {"text 4096 ascii",
       [](auto& m) { m.mutable_text_input()->set_text(std::string(4'096, 'a')); }, nullptr},
      {"text 4097 ascii",
       [](auto& m) { m.mutable_text_input()->set_text(std::string(4'097, 'a')); }, "TextInput"},
      {"text 2048 emoji", [&](auto& m) { m.mutable_text_input()->set_text(emoji2048); }, nullptr},
      {"text 2049 emoji", [&](auto& m) { m.mutable_text_input()->set_text(emoji2049); },
       "TextInput"},
      {"grant unspecified", [](auto& m) { m.mutable_request_grants(); }, "RequestGrants"},
      {"grant 4",
       [](auto& m) { m.mutable_request_grants()->set_grant(static_cast<pb::HelperGrant>(4)); },
       "RequestGrants"},
  };
  for (const Case& c : cases) {
    pb::ServiceToHelper m;
    c.build(m);
    if (c.refusedAs) {
      EXPECT_EQ(Refusal(Wire(m)), CodecViolation::outOfRange(c.refusedAs)) << c.what;
    } else {
      EXPECT_NO_THROW(ProtoCodec::decode(Wire(m))) << c.what;
    }
  }
}

TEST(ProtoCodecTest, InputCarriesTheDesktopSequence) {
  pb::ServiceToHelper m;
  m.set_desktop_sequence(7);
  m.mutable_key_input()->set_scan_code(30);
  m.mutable_key_input()->set_pressed(true);
  EXPECT_EQ(Decoded(m), DaemonMessage::input(InputEvent::key({30, false}, true), 7));
  m.mutable_key_input()->set_caps_lock(false);
  EXPECT_EQ(Decoded(m),
            DaemonMessage::input(InputEvent::keyWithCapsLock({30, false}, true, false), 7));
  m.Clear();
  m.set_desktop_sequence(3);
  m.mutable_pointer_wheel()->set_delta_x(-1);
  m.mutable_pointer_wheel()->set_delta_y(1);
  EXPECT_EQ(Decoded(m), DaemonMessage::input(InputEvent::pointerWheel(-1, 1), 3));
  m.Clear();
  m.mutable_request_grants()->set_grant(pb::HELPER_GRANT_ACCESSIBILITY);
  EXPECT_EQ(Decoded(m), DaemonMessage::requestGrants(HelperGrant::accessibility));
  m.Clear();
  m.set_desktop_sequence(9);
  m.mutable_start_video()->mutable_settings()->set_target_bitrate_bps(4'000'000);
  m.mutable_start_video()->mutable_settings()->set_max_frame_rate(30);
  EXPECT_EQ(Decoded(m), DaemonMessage::startVideo({4'000'000, 30}));
}

}  // namespace
}  // namespace trd::agent::shared
