// Wire-level checks of the IPC schema: exact bytes of the messages every
// program exchanges, what a reader keeps of what it does not know, presence,
// and the shape of the schema itself.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Ipc/local_ipc.pb.h"

namespace tovanremotedesktop::ipc::v1 {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// "0a 02 08 01" -> bytes; whitespace is ignored.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  std::string digits;
  for (char c : hex) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[b >> 4];
    hex += kDigits[b & 0xf];
  }
  return hex;
}

std::string Wire(const Message& message) {
  std::string bytes;
  EXPECT_TRUE(message.SerializeToString(&bytes));
  return ToHex(bytes);
}

// ---------------------------------------------------------------------------
// Encoding: each builder's message must serialise to exactly these bytes.

struct EncodeCase {
  const char* name;
  std::function<std::unique_ptr<Message>()> build;
  const char* wire;
};

template <typename T>
std::function<std::unique_ptr<Message>()> Build(std::function<void(T&)> fill) {
  return [fill] {
    auto message = std::make_unique<T>();
    fill(*message);
    return message;
  };
}

const std::vector<EncodeCase>& EncodeCases() {
  static const std::vector<EncodeCase> cases = {
      {"HelloVersion1", Build<Hello>([](Hello& m) { m.set_protocol_version(1); }), "08 01"},
      {"HelloVersion0IsEmpty", Build<Hello>([](Hello&) {}), ""},
      {"HelperHello", Build<HelperToService>([](HelperToService& m) {
         m.mutable_hello()->set_protocol_version(1);
       }),
       "0a 02 08 01"},
      {"HelperHelloVersion0KeepsCase",
       Build<HelperToService>([](HelperToService& m) { m.mutable_hello(); }), "0a 00"},
      {"HelperEnvelopeWithoutCaseIsEmpty", Build<HelperToService>([](HelperToService&) {}), ""},
      {"IndicatorHello", Build<IndicatorToService>([](IndicatorToService& m) {
         m.mutable_hello()->set_protocol_version(1);
       }),
       "0a 02 08 01"},
      {"StopVideoEmptyPayload",
       Build<ServiceToHelper>([](ServiceToHelper& m) { m.mutable_stop_video(); }), "1a 00"},
      {"RequestGrantsAccessibility", Build<ServiceToHelper>([](ServiceToHelper& m) {
         m.mutable_request_grants()->set_grant(HELPER_GRANT_ACCESSIBILITY);
       }),
       "6a 02 08 02"},
      // desktop_sequence (12) is written before request_grants (13) ...
      {"DesktopSequenceBeforeRequestGrants", Build<ServiceToHelper>([](ServiceToHelper& m) {
         m.mutable_request_grants()->set_grant(HELPER_GRANT_SCREEN_RECORDING);
         m.set_desktop_sequence(5);
       }),
       "60 05 6a 02 08 01"},
      // ... and after the input cases 6 to 10.
      {"KeyInputThenDesktopSequence", Build<ServiceToHelper>([](ServiceToHelper& m) {
         m.mutable_key_input()->set_scan_code(30);
         m.mutable_key_input()->set_pressed(true);
         m.set_desktop_sequence(7);
       }),
       "4a 04 08 1e 18 01 60 07"},
      {"PointerWheelZigzagThenDesktopSequence", Build<ServiceToHelper>([](ServiceToHelper& m) {
         m.mutable_pointer_wheel()->set_delta_x(-1);
         m.mutable_pointer_wheel()->set_delta_y(120);
         m.set_desktop_sequence(7);
       }),
       "42 05 08 01 10 f0 01 60 07"},
      {"PointerWheelZigzag", Build<PointerWheel>([](PointerWheel& m) {
         m.set_delta_x(-1);
         m.set_delta_y(1);
       }),
       "08 01 10 02"},
      {"ScreenLockedPresentFalseIsWritten", Build<DesktopChanged>([](DesktopChanged& m) {
         m.set_desktop(INPUT_DESKTOP_DEFAULT);
         m.set_screen_locked(false);
       }),
       "08 01 18 00"},
      {"ScreenLockedClearedIsNotWritten", Build<DesktopChanged>([](DesktopChanged& m) {
         m.set_desktop(INPUT_DESKTOP_DEFAULT);
         m.set_screen_locked(false);
         m.clear_screen_locked();
       }),
       "08 01"},
      {"CapsLockPresentFalseIsWritten",
       Build<KeyInput>([](KeyInput& m) { m.set_caps_lock(false); }), "20 00"},
      {"CapsLockAbsentIsNotWritten", Build<KeyInput>([](KeyInput&) {}), ""},
      {"FaultsPacked", Build<HelperHealth>([](HelperHealth& m) {
         m.add_faults(HELPER_FAULT_NO_H264_ENCODER);
         m.add_faults(HELPER_FAULT_SCREEN_RECORDING_DENIED);
       }),
       "0a 02 02 05"},
      {"FaultsPackedDenials", Build<HelperHealth>([](HelperHealth& m) {
         m.add_faults(HELPER_FAULT_SCREEN_RECORDING_DENIED);
         m.add_faults(HELPER_FAULT_ACCESSIBILITY_DENIED);
       }),
       "0a 02 05 06"},
      {"MissingGrantsPacked", Build<HelperGrants>([](HelperGrants& m) {
         m.add_missing(HELPER_GRANT_SCREEN_RECORDING);
         m.add_missing(HELPER_GRANT_ACCESSIBILITY);
       }),
       "0a 02 01 02"},
      {"VideoFrame", Build<VideoFrame>([](VideoFrame& m) {
         m.set_capture_time_us(100);
         m.set_keyframe(true);
         m.set_access_unit(std::string("\x00\x00\x00\x01", 4));
       }),
       "08 64 10 01 1a 04 00 00 00 01"},
      {"VideoFrameDefaultsAreEmpty", Build<VideoFrame>([](VideoFrame&) {}), ""},
      {"IndicatorStop", Build<IndicatorToService>([](IndicatorToService& m) { m.mutable_stop(); }),
       "12 00"},
      {"IndicatorClose",
       Build<IndicatorToService>([](IndicatorToService& m) { m.mutable_close(); }), "42 00"},
      {"IndicatorEmptyClipboardTextKeepsCase", Build<IndicatorToService>([](IndicatorToService& m) {
         m.mutable_clipboard_text()->set_text("");
       }),
       "1a 00"},
      {"IndicatorStatusAllDefault", Build<ServiceToIndicator>([](ServiceToIndicator& m) {
         m.mutable_status()->set_close_block(CLOSE_BLOCK_HOLDER_NONE);
         m.mutable_status()->set_access_key_protected(false);
       }),
       "12 00"},
      {"BlockedUntilPresentAtZeroTime",
       Build<IndicatorStatus>([](IndicatorStatus& m) { m.mutable_new_sessions_blocked_until(); }),
       "12 00"},
      {"CompanionClose",
       Build<CompanionToService>([](CompanionToService& m) { m.mutable_close(); }), "1a 00"},
      {"ControlStatusRequest", Build<ControlRequest>([](ControlRequest& m) { m.mutable_status(); }),
       "1a 00"},
      {"ControlStatusResponse",
       Build<ControlResponse>([](ControlResponse& m) { m.mutable_status(); }), "1a 00"},
      {"CrashTimeBefore1970IsSigned64",
       Build<StatusResponse>([](StatusResponse& m) { m.set_latest_crash_unix_seconds(-1); }),
       "a8 01 ff ff ff ff ff ff ff ff ff 01"},
  };
  return cases;
}

// Names the case in test output instead of dumping its bytes.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, WritesExactBytes) {
  const EncodeCase& c = GetParam();
  auto message = c.build();
  EXPECT_EQ(Wire(*message), c.wire);
  EXPECT_EQ(message->ByteSizeLong(), FromHex(c.wire).size());

  // Reading the bytes back gives an equal message.
  std::unique_ptr<Message> parsed(message->New());
  ASSERT_TRUE(parsed->ParseFromString(FromHex(c.wire)));
  EXPECT_TRUE(MessageDifferencer::Equals(*message, *parsed)) << parsed->ShortDebugString();
}

INSTANTIATE_TEST_SUITE_P(Golden, EncodeTest, ::testing::ValuesIn(EncodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Decoding: what a reader makes of the bytes (in text form, unknown fields
// shown by number) and what it writes back.

struct DecodeCase {
  const char* name;
  const Message* prototype;
  const char* wire;
  const char* text;
  const char* rewritten;
};

const std::vector<DecodeCase>& DecodeCases() {
  static const std::vector<DecodeCase> cases = {
      {"UnpackedFaultsAccepted", &HelperHealth::default_instance(), "08 02 08 05",
       "faults: HELPER_FAULT_NO_H264_ENCODER faults: HELPER_FAULT_SCREEN_RECORDING_DENIED",
       "0a 02 02 05"},
      {"RepeatedEnumOutsideListKept", &HelperHealth::default_instance(), "0a 01 2a", "faults: 42",
       "0a 01 2a"},
      {"FaultTenKeptAsNumber", &HelperHealth::default_instance(), "0a 02 05 0a",
       "faults: HELPER_FAULT_SCREEN_RECORDING_DENIED faults: 10", "0a 02 05 0a"},
      {"SingleEnumOutsideListKept", &DesktopChanged::default_instance(), "08 09 10 03",
       "desktop: 9 sequence: 3", "08 09 10 03"},
      {"NegativeEnumKept", &RequestGrants::default_instance(), "08 ff ff ff ff ff ff ff ff ff 01",
       "grant: -1", "08 ff ff ff ff ff ff ff ff ff 01"},
      {"ReservedHelperFieldIsUnknown", &HelperToService::default_instance(), "32 00 0a 02 08 01",
       "hello { protocol_version: 1 } 6: \"\"", "0a 02 08 01 32 00"},
      {"ReservedServiceFieldIsUnknown", &ServiceToHelper::default_instance(),
       "5a 03 61 62 63 60 04", "desktop_sequence: 4 11: \"abc\"", "60 04 5a 03 61 62 63"},
      {"UnknownNumberKeptInOrder", &Hello::default_instance(), "a0 06 05 08 02 98 06 07",
       "protocol_version: 2 100: 5 99: 7", "08 02 a0 06 05 98 06 07"},
      {"KnownNumberWrongWireTypeIsUnknown", &Hello::default_instance(), "0d 01 00 00 00",
       "1: 0x00000001", "0d 01 00 00 00"},
      {"FieldsReadInAnyOrder", &PointerMove::default_instance(), "10 02 08 01", "x: 1 y: 2",
       "08 01 10 02"},
      {"LaterOneofCaseWins", &HelperToService::default_instance(), "0a 02 08 01 12 00",
       "health { }", "12 00"},
      {"RepeatedOneofCaseMerges", &HelperToService::default_instance(), "0a 02 08 01 0a 00",
       "hello { protocol_version: 1 }", "0a 02 08 01"},
      {"HelloVersion0IsPresent", &HelperToService::default_instance(), "0a 00", "hello { }",
       "0a 00"},
      {"EnvelopeWithoutCase", &ServiceToHelper::default_instance(), "", "", ""},
  };
  return cases;
}

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, KeepsWhatItReads) {
  const DecodeCase& c = GetParam();
  std::unique_ptr<Message> message(c.prototype->New());
  ASSERT_TRUE(message->ParseFromString(FromHex(c.wire)));
  EXPECT_EQ(message->ShortDebugString(), c.text);
  EXPECT_EQ(Wire(*message), c.rewritten);
}

INSTANTIATE_TEST_SUITE_P(Golden, DecodeTest, ::testing::ValuesIn(DecodeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LocalIpcDecodeTest, RejectsMalformedInput) {
  struct Bad {
    const Message* prototype;
    const char* wire;
  };
  const Bad cases[] = {
      {&ClipboardText::default_instance(), "0a 02 ff fe"},  // not UTF-8
      {&Hello::default_instance(), "08"},                   // truncated varint
      {&VideoFrame::default_instance(), "1a 05 00 00"},     // length past the end
      {&Hello::default_instance(), "0f"},                   // wire type 7
  };
  google::protobuf::LogSilencer quiet;  // the runtime logs the bad UTF-8
  for (const Bad& bad : cases) {
    std::unique_ptr<Message> message(bad.prototype->New());
    EXPECT_FALSE(message->ParseFromString(FromHex(bad.wire))) << bad.wire;
  }
}

TEST(LocalIpcDecodeTest, UnknownFieldsTakePartInEquality) {
  HelperToService plain;
  HelperToService with_unknown;
  ASSERT_TRUE(plain.ParseFromString(FromHex("0a 02 08 01")));
  ASSERT_TRUE(with_unknown.ParseFromString(FromHex("32 00 0a 02 08 01")));
  EXPECT_EQ(with_unknown.message_case(), HelperToService::kHello);
  EXPECT_EQ(with_unknown.hello().protocol_version(), 1u);
  EXPECT_FALSE(MessageDifferencer::Equals(plain, with_unknown));

  // A copy carries the unknown fields along.
  HelperToService copy = with_unknown;
  EXPECT_EQ(Wire(copy), "0a 02 08 01 32 00");
  EXPECT_TRUE(MessageDifferencer::Equals(copy, with_unknown));
}

TEST(LocalIpcDecodeTest, EnvelopeWithoutCaseReportsNone) {
  ServiceToHelper message;
  ASSERT_TRUE(message.ParseFromString(""));
  EXPECT_EQ(message.message_case(), ServiceToHelper::MESSAGE_NOT_SET);
  ControlResponse response;
  ASSERT_TRUE(response.ParseFromString(""));
  EXPECT_EQ(response.response_case(), ControlResponse::RESPONSE_NOT_SET);
}

// ---------------------------------------------------------------------------
// Presence.

TEST(LocalIpcPresenceTest, OptionalBooleansTellAbsentFromFalse) {
  KeyInput absent;
  KeyInput present_false;
  ASSERT_TRUE(absent.ParseFromString(FromHex("08 1e")));
  ASSERT_TRUE(present_false.ParseFromString(FromHex("08 1e 20 00")));
  EXPECT_FALSE(absent.has_caps_lock());
  EXPECT_TRUE(present_false.has_caps_lock());
  EXPECT_FALSE(present_false.caps_lock());
  EXPECT_FALSE(MessageDifferencer::Equals(absent, present_false));

  DesktopChanged desktop;
  ASSERT_TRUE(desktop.ParseFromString(FromHex("08 01 10 02 18 00")));
  EXPECT_TRUE(desktop.has_screen_locked());
  desktop.clear_screen_locked();
  EXPECT_FALSE(desktop.has_screen_locked());
}

TEST(LocalIpcPresenceTest, MessageFieldsTellAbsentFromEmpty) {
  StartVideo start;
  EXPECT_FALSE(start.has_settings());
  EXPECT_EQ(start.settings().target_bitrate_bps(), 0u);
  EXPECT_EQ(start.settings().max_frame_rate(), 0u);
  EXPECT_FALSE(start.has_settings());  // reading does not create it

  IndicatorStatus absent;
  IndicatorStatus zero_time;
  ASSERT_TRUE(zero_time.ParseFromString(FromHex("12 00")));
  EXPECT_FALSE(absent.has_new_sessions_blocked_until());
  EXPECT_TRUE(zero_time.has_new_sessions_blocked_until());
  EXPECT_EQ(zero_time.new_sessions_blocked_until().seconds(), 0);
  EXPECT_FALSE(MessageDifferencer::Equals(absent, zero_time));
}

// ---------------------------------------------------------------------------
// The schema's shape.

std::string UpperSnake(const std::string& camel) {
  std::string out;
  for (char c : camel) {
    if (std::isupper(static_cast<unsigned char>(c)) && !out.empty()) out += '_';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

TEST(LocalIpcSchemaTest, FileHoldsFiftyMessagesAndTwentyTwoEnums) {
  const FileDescriptor* file = Hello::descriptor()->file();
  EXPECT_EQ(file->name(), "Ipc/local_ipc.proto");
  EXPECT_EQ(file->package(), "tovanremotedesktop.ipc.v1");
  EXPECT_EQ(file->syntax(), FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->message_type_count(), 50);
  EXPECT_EQ(file->enum_type_count(), 22);
  EXPECT_EQ(file->service_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    EXPECT_EQ(message->nested_type_count(), 0) << message->name();
    EXPECT_EQ(message->enum_type_count(), 0) << message->name();
  }
}

TEST(LocalIpcSchemaTest, EnumsStartAtUnspecifiedAndNumberWithoutGaps) {
  const FileDescriptor* file = Hello::descriptor()->file();
  for (int i = 0; i < file->enum_type_count(); ++i) {
    const EnumDescriptor* e = file->enum_type(i);
    const std::string prefix = UpperSnake(e->name()) + "_";
    const std::string zero = e->name() == "CloseBlockHolder" ? "NONE" : "UNSPECIFIED";
    ASSERT_NE(e->FindValueByNumber(0), nullptr) << e->name();
    EXPECT_EQ(e->FindValueByNumber(0)->name(), prefix + zero);
    for (int v = 0; v < e->value_count(); ++v) {
      EXPECT_EQ(e->value(v)->number(), v) << e->value(v)->name();
      EXPECT_EQ(e->value(v)->name().rfind(prefix, 0), 0u) << e->value(v)->name();
    }
  }
}

TEST(LocalIpcSchemaTest, PresenceOnlyOnOptionalMessageAndOneofFields) {
  const std::set<std::string> optional = {"tovanremotedesktop.ipc.v1.DesktopChanged.screen_locked",
                                          "tovanremotedesktop.ipc.v1.KeyInput.caps_lock"};
  const FileDescriptor* file = Hello::descriptor()->file();
  int packed_enum_lists = 0;
  for (int i = 0; i < file->message_type_count(); ++i) {
    const Descriptor* message = file->message_type(i);
    for (int f = 0; f < message->field_count(); ++f) {
      const FieldDescriptor* field = message->field(f);
      const bool is_optional = optional.count(field->full_name()) != 0;
      EXPECT_EQ(field->has_optional_keyword(), is_optional) << field->full_name();
      if (field->is_repeated()) {
        EXPECT_FALSE(field->has_presence()) << field->full_name();
        if (field->type() == FieldDescriptor::TYPE_ENUM) {
          EXPECT_TRUE(field->is_packed()) << field->full_name();
          ++packed_enum_lists;
        }
        continue;
      }
      const bool expected = is_optional || field->message_type() != nullptr ||
                            field->real_containing_oneof() != nullptr;
      EXPECT_EQ(field->has_presence(), expected) << field->full_name();
    }
  }
  EXPECT_EQ(packed_enum_lists, 4);  // faults twice, missing, unknown
}

TEST(LocalIpcSchemaTest, RetiredClipboardFieldsStayReserved) {
  for (const Descriptor* envelope :
       {HelperToService::descriptor(), ServiceToHelper::descriptor()}) {
    const int retired = envelope == HelperToService::descriptor() ? 6 : 11;
    EXPECT_TRUE(envelope->IsReservedNumber(retired)) << envelope->name();
    EXPECT_TRUE(envelope->IsReservedName("clipboard_text")) << envelope->name();
    EXPECT_EQ(envelope->FindFieldByNumber(retired), nullptr);
  }
}

}  // namespace
}  // namespace tovanremotedesktop::ipc::v1
