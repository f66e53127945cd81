#include "daemon/sessions/in_session_protocol.h"

#include <gtest/gtest.h>

#include "daemon/sessions/argument_errors.h"
#include "daemon/sessions/key_codes.h"
#include "daemon/sessions/session_operations.h"

namespace trd::daemon::sessions {
namespace {

using namespace std::chrono_literals;
using tovanremotedesktop::ipc::v1::ServiceToHelper;

// ---- session operations and reasons ----

TEST(SessionOperations, NoticesForEveryReason) {
  const std::pair<SessionEndReason, std::optional<std::string_view>> table[] = {
      {SessionEndReason::Declined, std::nullopt},
      {SessionEndReason::TimedOut, std::nullopt},
      {SessionEndReason::ConnectionFailed, std::nullopt},
      {SessionEndReason::ViewerLeft, std::nullopt},
      {SessionEndReason::LocalStop, "localStop"},
      {SessionEndReason::LocalClose, "localClose"},
      {SessionEndReason::RelayDisconnected, "relayLost"},
      {SessionEndReason::Removed, "serviceStopping"},
      {SessionEndReason::Update, "update"},
      {SessionEndReason::Revoked, "revoked"},
      {SessionEndReason::Expired, std::nullopt},
      {SessionEndReason::AccessKeyRefused, std::nullopt},
      {SessionEndReason::AccessKeyShown, "error"},
  };
  for (const auto& [reason, wire] : table) {
    auto notice = SessionEndNotices::ForViewer(reason);
    ASSERT_EQ(notice.has_value(), wire.has_value()) << MemberName(reason);
    if (notice) {
      EXPECT_EQ(AgentMessages::Name(*notice), *wire);
    }
  }
  EXPECT_THROW(AgentMessages::Name(static_cast<SessionEndNotice>(7)), ArgumentOutOfRangeError);
  EXPECT_EQ(MemberName(SessionDecline::AccessKeyShown), "AccessKeyShown");
  EXPECT_EQ(MemberName(SessionEndReason::AccessKeyRefused), "AccessKeyRefused");
}

// ---- writing ----

TEST(AgentMessages, WritesTypeFirstWithoutWhitespace) {
  using AO = AllowedOperations;
  EXPECT_EQ(
      AgentMessages::Hello(AO::View | AO::Control | AO::Clipboard | AO::CtrlAltDel, false,
                           "1.2.3.4"),
      R"({"type":"hello","protocol":1,"agentVersion":"1.2.3.4","operations":["view","control","clipboard","ctrlAltDel"],"ctrlAltDel":"blockedByPolicy"})");
  EXPECT_EQ(
      AgentMessages::Hello(AO::View | AO::Clipboard, true, "1.0.0.0"),
      R"({"type":"hello","protocol":1,"agentVersion":"1.0.0.0","operations":["view","clipboard"],"ctrlAltDel":"available"})");
  EXPECT_THROW(AgentMessages::Hello(AO::View, false, std::nullopt), ArgumentError);
  EXPECT_EQ(AgentMessages::VideoTarget(4000000, 30),
            R"({"type":"videoTarget","bitrate":4000000,"frameRate":30})");
  EXPECT_EQ(AgentMessages::DesktopSwitching(ConsoleOwnerKind::Nobody, 30),
            R"({"type":"desktopSwitching","to":"loginWindow","seconds":30})");
  EXPECT_EQ(AgentMessages::DesktopSwitching(ConsoleOwnerKind::SignedIn, 1),
            R"({"type":"desktopSwitching","to":"account","seconds":1})");
  EXPECT_EQ(AgentMessages::DesktopSwitching(ConsoleOwnerKind::Unknown, 60),
            R"({"type":"desktopSwitching","to":"unknown","seconds":60})");
  EXPECT_THROW(AgentMessages::DesktopSwitching(ConsoleOwnerKind::Nobody, 0),
               ArgumentOutOfRangeError);
  EXPECT_THROW(AgentMessages::DesktopSwitching(ConsoleOwnerKind::Nobody, 61),
               ArgumentOutOfRangeError);
  EXPECT_EQ(AgentMessages::DesktopSwitched(), R"({"type":"desktopSwitched"})");
}

TEST(AgentMessages, SessionEndedTellsOnlyAStopBlockStillAhead) {
  EXPECT_EQ(AgentMessages::SessionEnded(SessionEndNotice::LocalStop, true, 90200ms),
            R"({"type":"sessionEnded","reason":"localStop","blockedSeconds":91})");
  EXPECT_EQ(AgentMessages::SessionEnded(SessionEndNotice::LocalStop, false, 0ms),
            R"({"type":"sessionEnded","reason":"localStop"})");
  EXPECT_EQ(AgentMessages::SessionEnded(SessionEndNotice::Error, false, 5s),
            R"({"type":"sessionEnded","reason":"error"})");
  EXPECT_THROW(AgentMessages::SessionEnded(SessionEndNotice::Update, true, 5s), ArgumentError);
  EXPECT_THROW(AgentMessages::SessionEnded(SessionEndNotice::LocalStop, true, 0s), ArgumentError);
  EXPECT_THROW(AgentMessages::SessionEnded(static_cast<SessionEndNotice>(-1), false, 0s),
               ArgumentOutOfRangeError);
}

TEST(AgentMessages, OutcomesAndClipboard) {
  EXPECT_EQ(AgentMessages::CtrlAltDelResult(CtrlAltDelOutcome::NoEffect),
            R"({"type":"ctrlAltDelResult","outcome":"noEffect"})");
  EXPECT_EQ(AgentMessages::CtrlAltDelResult("notAllowed"),
            R"({"type":"ctrlAltDelResult","outcome":"notAllowed"})");
  EXPECT_THROW(AgentMessages::CtrlAltDelResult(CtrlAltDelOutcome::Unspecified),
               ArgumentOutOfRangeError);
  EXPECT_THROW(AgentMessages::CtrlAltDelResult(static_cast<CtrlAltDelOutcome>(7)),
               ArgumentOutOfRangeError);
  EXPECT_EQ(AgentMessages::ClipboardText({7, 0, true, "a\"b\\c\n\x01"}),
            R"({"type":"clipboardText","id":7,"part":0,"last":true,"text":"a\"b\\c\n\u0001"})");
  EXPECT_EQ(AgentMessages::ClipboardResult(9007199254740991, ClipboardOutcome::TooLarge),
            R"({"type":"clipboardResult","id":9007199254740991,"outcome":"tooLarge"})");
  EXPECT_THROW(AgentMessages::ClipboardResult(0, ClipboardOutcome::Sent), ArgumentOutOfRangeError);
  EXPECT_THROW(AgentMessages::ClipboardResult(9007199254740992, ClipboardOutcome::Sent),
               ArgumentOutOfRangeError);
  EXPECT_THROW(AgentMessages::ClipboardResult(1, static_cast<ClipboardOutcome>(4)),
               ArgumentOutOfRangeError);
  EXPECT_THROW(AgentMessages::ClipboardText({1, -1, true, ""}), ArgumentOutOfRangeError);
  EXPECT_THROW(AgentMessages::ClipboardText({1, 0, true, std::string(8193, 'x')}), ArgumentError);
  // A part of control characters only, each written as a six-character
  // escape, stays within the message limit.
  EXPECT_LE(AgentMessages::ClipboardText({1, 0, true, std::string(8192, '\x01')}).size(), 65536u);
  EXPECT_EQ(InSessionProtocol::Label(InSessionChannel::Clipboard), "clipboard");
  EXPECT_THROW(InSessionProtocol::Label(static_cast<InSessionChannel>(3)), ArgumentOutOfRangeError);
}

// ---- reading ----

struct ReadCase {
  InSessionChannel channel;
  std::string text;
  std::optional<ViewerMessageDrop> drop;  // none: read
};

// Names each case by its text, printable ASCII only, so the test list stays readable.
void PrintTo(const ReadCase& c, std::ostream* os) {
  for (unsigned char ch : c.text.substr(0, 48)) {
    if (ch >= 0x20 && ch < 0x7f) {
      *os << ch;
    } else {
      *os << '?';
    }
  }
}

class ViewerMessageReading : public testing::TestWithParam<ReadCase> {};

TEST_P(ViewerMessageReading, AppliesTheFirstRuleThatFits) {
  const auto& c = GetParam();
  auto read = ViewerMessages::Read(c.channel, c.text);
  if (c.drop.has_value()) {
    ASSERT_TRUE(read.IsDrop()) << c.text;
    EXPECT_EQ(read.Reason, *c.drop) << c.text;
  } else {
    EXPECT_FALSE(read.IsDrop()) << c.text << " dropped " << DescribeDrop(read.Reason);
  }
}

constexpr auto C = InSessionChannel::Control;
constexpr auto I = InSessionChannel::Input;
constexpr auto K = InSessionChannel::Clipboard;
constexpr auto Malformed = ViewerMessageDrop::Malformed;
constexpr auto Unknown = ViewerMessageDrop::UnknownType;
constexpr auto Invalid = ViewerMessageDrop::Invalid;

INSTANTIATE_TEST_SUITE_P(
    Table, ViewerMessageReading,
    testing::Values(
        ReadCase{C, "{}", Malformed}, ReadCase{C, "[1]", Malformed},
        ReadCase{C, R"({"type":1})", Malformed}, ReadCase{C, "{\"type\":\"end\",}", Malformed},
        ReadCase{C, "{\"type\":\"end\"/*x*/}", Malformed}, ReadCase{C, "\xff", Malformed},
        ReadCase{C, "{\"type\":\"end\",\"x\":\"\xc0\xaf\"}", Malformed},
        ReadCase{C, R"({"type":"end","a":[[[[[[[1]]]]]]]})", std::nullopt},
        ReadCase{C, R"({"type":"end","a":[[[[[[[[1]]]]]]]]})", Malformed},
        ReadCase{C, R"({"type":"End"})", Unknown},
        ReadCase{C, R"({"type":"pointerMove"})", Unknown},
        ReadCase{I, R"({"type":"end"})", Unknown},
        ReadCase{C, R"({"type":"end","extra":{"ignored":true}})", std::nullopt},
        ReadCase{C, R"({"type":"ctrlAltDel"})", std::nullopt},
        ReadCase{C, R"({"type":"quality","maxBitrate":100000,"maxFrameRate":60})", std::nullopt},
        ReadCase{C, R"({"type":"quality","maxBitrate":99999,"maxFrameRate":30})", Invalid},
        ReadCase{C, R"({"type":"quality","maxBitrate":50000001,"maxFrameRate":30})", Invalid},
        ReadCase{C, R"({"type":"quality","maxBitrate":1000000,"maxFrameRate":0})", Invalid},
        ReadCase{C, R"({"type":"quality","maxBitrate":1e6,"maxFrameRate":30})", Invalid},
        ReadCase{C, R"({"type":"quality","maxBitrate":1000000})", Invalid},
        ReadCase{I, R"({"type":"pointerMove","x":0.5})", Invalid},
        ReadCase{I, R"({"type":"pointerMove","x":1.0000001,"y":0})", Invalid},
        ReadCase{I, R"({"type":"pointerMove","x":-0.0001,"y":0})", Invalid},
        ReadCase{I, R"({"type":"pointerMove","x":"0.5","y":0})", Invalid},
        ReadCase{I, R"({"type":"pointerMove","x":1,"y":0})", std::nullopt},
        ReadCase{I, R"({"type":"pointerButton","x":0,"y":0,"button":"Left","down":true})", Invalid},
        ReadCase{I, R"({"type":"pointerButton","x":0,"y":0,"button":"forward","down":1})", Invalid},
        ReadCase{I, R"({"type":"pointerButton","x":0,"y":0,"button":"forward","down":false})",
                 std::nullopt},
        ReadCase{I, R"({"type":"wheel","x":0,"y":0,"dx":1200,"dy":-1200})", std::nullopt},
        ReadCase{I, R"({"type":"wheel","x":0,"y":0,"dx":1200.5,"dy":0})", Invalid},
        ReadCase{I, R"({"type":"wheel","x":0,"y":0,"dx":1e2,"dy":0})", Invalid},
        ReadCase{I, R"({"type":"wheel","x":0,"y":0,"dx":1201,"dy":0})", Invalid},
        ReadCase{I, R"({"type":"wheel","x":0,"y":0,"dx":0,"dy":9223372036854775808})", Invalid},
        ReadCase{I, R"({"type":"key","code":"keya","down":true})", Invalid},
        ReadCase{I, R"({"type":"key","code":"KeyA","down":true,"capsLock":"on"})", Invalid},
        ReadCase{I, R"({"type":"key","code":"KeyA","down":true})", std::nullopt},
        ReadCase{I, R"({"type":"text","text":""})", std::nullopt},
        ReadCase{I, R"({"type":"text"})", Invalid},
        ReadCase{K, R"({"type":"clipboardText","id":1,"part":0,"last":true,"text":"x"})",
                 std::nullopt},
        ReadCase{K, R"({"type":"clipboardText","id":0,"part":0,"last":true,"text":"x"})", Invalid},
        ReadCase{
            K, R"({"type":"clipboardText","id":9007199254740992,"part":0,"last":true,"text":"x"})",
            Invalid},
        ReadCase{K, R"({"type":"clipboardText","id":1,"part":2147483648,"last":true,"text":"x"})",
                 Invalid},
        ReadCase{K, R"({"type":"clipboardText","id":1,"part":0,"text":"x"})", Invalid},
        ReadCase{K, R"({"type":"text","text":"x"})", Unknown}));

TEST(ViewerMessages, SizeLimitIsExact) {
  const std::string head = R"({"type":"text","text":")";
  std::string message = head + std::string(65536 - head.size() - 2, 'a') + "\"}";
  ASSERT_EQ(message.size(), 65536u);
  // Parsed (the text itself is over the input limit, so it is invalid rather
  // than too large).
  EXPECT_EQ(ViewerMessages::Read(I, message).Reason, Invalid);
  message.insert(head.size(), "a");
  EXPECT_EQ(ViewerMessages::Read(I, message).Reason, ViewerMessageDrop::TooLarge);
  EXPECT_FALSE(
      ViewerMessages::Read(I, R"({"type":"text","text":")" + std::string(4096, 'z') + "\"}")
          .IsDrop());
  EXPECT_EQ(
      ViewerMessages::Read(I, R"({"type":"text","text":")" + std::string(4097, 'z') + "\"}").Reason,
      Invalid);
}

const ServiceToHelper& Only(const ViewerMessageRead& read, size_t index = 0) {
  return std::get<ViewerInput>(*read.Message).Messages.at(index);
}

TEST(ViewerMessages, MapsInputToAgentMessages) {
  auto read = ViewerMessages::Read(I, R"({"type":"pointerMove","x":0.5,"y":1.0})");
  EXPECT_EQ(Only(read).pointer_move().x(), 32768u);
  EXPECT_EQ(Only(read).pointer_move().y(), 65535u);
  read = ViewerMessages::Read(I, R"({"type":"pointerMove","x":0,"y":0.25,"x":0.75})");
  EXPECT_EQ(Only(read).pointer_move().x(), 49151u);  // the last "x" counts
  EXPECT_EQ(Only(read).pointer_move().y(), 16384u);

  read = ViewerMessages::Read(
      I, R"({"type":"pointerButton","x":0,"y":0,"button":"back","down":true})");
  ASSERT_EQ(std::get<ViewerInput>(*read.Message).Messages.size(), 2u);
  EXPECT_TRUE(Only(read, 0).has_pointer_move());
  EXPECT_EQ(Only(read, 1).pointer_button().button(), 4);
  EXPECT_TRUE(Only(read, 1).pointer_button().pressed());

  read = ViewerMessages::Read(I, R"({"type":"wheel","x":0,"y":0,"dx":-5,"dy":3})");
  EXPECT_EQ(Only(read, 1).pointer_wheel().delta_x(), -5);
  EXPECT_EQ(Only(read, 1).pointer_wheel().delta_y(), -3);

  read = ViewerMessages::Read(I, R"({"type":"key","code":"ControlRight","down":true})");
  EXPECT_EQ(Only(read).key_input().scan_code(), 29u);
  EXPECT_TRUE(Only(read).key_input().extended());
  EXPECT_FALSE(Only(read).key_input().has_caps_lock());
  read = ViewerMessages::Read(I, R"({"type":"key","code":"KeyA","down":false,"capsLock":false})");
  EXPECT_TRUE(Only(read).key_input().has_caps_lock());
  EXPECT_FALSE(Only(read).key_input().caps_lock());

  read = ViewerMessages::Read(I, R"({"type":"text","text":"h\u00e9\ud83d\ude00"})");
  EXPECT_EQ(Only(read).text_input().text(), "h\xc3\xa9\xf0\x9f\x98\x80");

  read = ViewerMessages::Read(C, R"({"type":"quality","maxBitrate":2500999,"maxFrameRate":30})");
  EXPECT_EQ(std::get<QualityRequest>(*read.Message), (QualityRequest{2500999, 30}));
  read = ViewerMessages::Read(
      K, R"({"type":"clipboardText","id":5,"part":1,"last":false,"text":"ab"})");
  EXPECT_EQ(std::get<ClipboardPart>(*read.Message), (ClipboardPart{5, 1, false, "ab"}));
}

TEST(KeyCodes, Table) {
  EXPECT_EQ(KeyCodes::Entries().size(), 127u);
  const std::pair<const char*, ScanCode> table[] = {
      {"KeyA", {30, false}},         {"ControlRight", {29, true}}, {"ArrowUp", {72, true}},
      {"F24", {118, false}},         {"F13", {100, false}},        {"F23", {110, false}},
      {"NumpadComma", {126, false}}, {"IntlYen", {125, false}},    {"Pause", {69, false}},
      {"NumLock", {69, true}},       {"PrintScreen", {55, true}},  {"NumpadEnter", {28, true}},
      {"NumpadDivide", {53, true}},  {"Backslash", {43, false}},   {"IntlHash", {43, false}},
      {"MetaLeft", {91, true}},      {"OSLeft", {91, true}},       {"OSRight", {92, true}},
  };
  for (const auto& [name, code] : table) EXPECT_EQ(KeyCodes::Lookup(name), code) << name;
  EXPECT_FALSE(KeyCodes::Lookup("keya").has_value());
  EXPECT_FALSE(KeyCodes::Lookup("").has_value());
  for (int f = 13; f <= 23; ++f) {
    EXPECT_EQ(KeyCodes::Lookup("F" + std::to_string(f))->Code, uint32_t(100 + f - 13));
  }
}

// ---- counts, clipboard, quality ----

TEST(ViewerMessageCounts, CountsAndDescribes) {
  ViewerMessageCounts counts;
  EXPECT_FALSE(counts.Any());
  EXPECT_EQ(counts.ToString(), "none");
  for (int i = 0; i < 3; ++i) counts.Add(ViewerMessageDrop::Malformed);
  counts.Add(ViewerMessageDrop::NotAllowed);
  EXPECT_TRUE(counts.Any());
  EXPECT_EQ(counts.ToString(), "3 malformed, 1 not allowed");
  EXPECT_EQ(DescribeDrop(ViewerMessageDrop::UnknownType), "of an unknown type");
  EXPECT_EQ(DescribeDrop(static_cast<ViewerMessageDrop>(9)), "9");
}

TEST(ClipboardParts, SplitsWithoutCuttingPairs) {
  auto parts = ClipboardParts::Split(3, std::string(16385, 'x'));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].Text.size(), 8192u);
  EXPECT_EQ(parts[1].Text.size(), 8192u);
  EXPECT_EQ(parts[2].Text.size(), 1u);
  EXPECT_EQ(parts[2].Part, 2);
  EXPECT_TRUE(parts[2].Last);
  EXPECT_FALSE(parts[0].Last);

  // Units 8,192 and 8,193 form a pair: the first part ends after 8,191.
  parts = ClipboardParts::Split(3, std::string(8191, 'y') + "\xf0\x9f\x98\x80" + "z");
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].Text, std::string(8191, 'y'));
  EXPECT_EQ(parts[1].Text, "\xf0\x9f\x98\x80z");

  parts = ClipboardParts::Split(1, "");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(parts[0], (ClipboardPart{1, 0, true, ""}));
  EXPECT_THROW(ClipboardParts::Split(0, "x"), ArgumentOutOfRangeError);
}

TEST(ClipboardAssembly, AssemblesReplacesAndRefuses) {
  using S = ClipboardAssemblyStatus;
  ClipboardAssembly assembly;
  EXPECT_EQ(assembly.Accept({5, 0, false, "ab"}).Status, S::Partial);
  EXPECT_EQ(assembly.Accept({5, 1, false, "cd"}).Status, S::Partial);
  // A newer id gives up id 5.
  EXPECT_EQ(assembly.Accept({6, 0, false, "x"}).Status, S::Partial);
  // An older id is stale, and id 6 in progress is given up too.
  EXPECT_EQ(assembly.Accept({4, 0, true, "old"}).Status, S::Stale);
  EXPECT_EQ(assembly.Accept({6, 1, true, "y"}).Status, S::Stale);
  auto done = assembly.Accept({7, 0, false, "he"});
  done = assembly.Accept({7, 1, true, "llo"});
  EXPECT_EQ(done, (ClipboardAssembled{"hello", 7, S::Complete, 5}));
  // Out of order within one id.
  EXPECT_EQ(assembly.Accept({8, 0, false, "a"}).Status, S::Partial);
  EXPECT_EQ(assembly.Accept({8, 2, true, "c"}).Status, S::Stale);
  EXPECT_EQ(assembly.Accept({9, 1, true, "a"}).Status, S::Stale);

  // 600,000 two-byte characters sent in parts of 8192 units.
  std::string part_text;
  for (int i = 0; i < 8192; ++i) part_text += "\xc3\xa9";
  ClipboardAssembled result;
  int part = 0;
  int64_t sent = 0;
  do {
    result = assembly.Accept({10, part++, false, part_text});
    sent += int64_t(part_text.size());
  } while (result.Status == S::Partial);
  EXPECT_EQ(result.Status, S::TooLarge);
  EXPECT_EQ(result.ByteCount, sent);
  EXPECT_GT(sent, ClipboardAssembly::kMaxBytes);
  EXPECT_LE(sent - int64_t(part_text.size()), ClipboardAssembly::kMaxBytes);
}

TEST(QualityLog, LogsTheFirstTenChanges) {
  QualityLog log;
  EXPECT_EQ(log.OnQuality({2500999, 30}), "Quality from the viewer: up to 2500 kbit/s, 30 fps.");
  EXPECT_FALSE(log.OnQuality({2500999, 30}).has_value());
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(log.OnQuality({1000000 + i, 30}).has_value());
  EXPECT_FALSE(log.Rest().has_value());
  EXPECT_FALSE(log.OnQuality({3000000, 24}).has_value());
  EXPECT_EQ(log.Rest(),
            "Quality changes from the viewer past the first 10 weren't logged: 1, the last up to "
            "3000 kbit/s, 24 fps.");
}

}  // namespace
}  // namespace trd::daemon::sessions
