#include "daemon/remote/relay_frames.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/relay_access.h"

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;
using host::interop::ArgumentException;

std::string Text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr std::string_view kDevice = "aa:bb:cc:dd:ee:01";

struct Refused {
  std::string json;
  std::string problem;
  std::optional<std::string> type;
  std::optional<std::string> session;
};

// Every inbound rule, in the order the readers check them: the problem, and the type and
// session id a refused frame of a known type keeps.
TEST(RelayFrameTest, RefusesEachBrokenRuleWithItsProblem) {
  const std::string deep = std::string(9, '[') + std::string(9, ']');
  const std::string deep_in_object =
      R"({"type":"welcome","x":)" + std::string(8, '[') + std::string(8, ']') + "}";
  const std::vector<Refused> cases = {
      {"", "empty", {}, {}},
      {"{\"type\":\"welcome\",\"type\":\"bye\"}", "not JSON, or a property twice", {}, {}},
      {deep, "not JSON, or a property twice", {}, {}},
      {deep_in_object, "not JSON, or a property twice", {}, {}},
      {"{\"type\":\"ready\",}", "not JSON, or a property twice", {}, {}},
      {"{\"type\":\"ready\"} /* c */", "not JSON, or a property twice", {}, {}},
      {"[1]", "not an object", {}, {}},
      {"{\"session\":\"ses_a\"}", "no type", {}, {}},
      {"{\"type\":7}", "no type", {}, {}},
      {R"({"type":"welcome","deviceId":"AA:BB:CC:DD:EE:01","heartbeatSeconds":15})",
       "welcome: deviceId isn't a MAC address",
       "welcome",
       {}},
      {R"({"type":"welcome","deviceId":"aa-bb-cc-dd-ee-01","heartbeatSeconds":15})",
       "welcome: deviceId isn't a MAC address",
       "welcome",
       {}},
      {R"({"type":"request","session":"SES_a","ops":["view"],"viewer":{"id":"v"}})",
       "request: no valid session",
       "request",
       {}},
      {R"({"type":"request","session":"ses_a","ops":[],"viewer":{"id":"v"}})",
       "request: ops isn't a non-empty array", "request", "ses_a"},
      {R"({"type":"request","session":"ses_a","ops":"view","viewer":{"id":"v"}})",
       "request: ops isn't a non-empty array", "request", "ses_a"},
      {R"({"type":"request","session":"ses_a","ops":["view","view"],"viewer":{"id":"v"}})",
       "request: an operation twice", "request", "ses_a"},
      {R"({"type":"request","session":"ses_a","ops":["view","paint"],"viewer":{"id":"v"}})",
       "request: an operation the contract doesn't name", "request", "ses_a"},
      {R"({"type":"request","session":"ses_a","ops":["View"],"viewer":{"id":"v"}})",
       "request: an operation the contract doesn't name", "request", "ses_a"},
      {R"({"type":"request","session":"ses_a","ops":["view"]})", "request: no viewer", "request",
       "ses_a"},
      {R"({"type":"request","session":"ses_a","ops":["view"],"viewer":{"id":"a b"}})",
       "request: viewer.id isn't an ID", "request", "ses_a"},
      {R"({"type":"answer","session":"ses_a","sdp":""})", "answer: sdp isn't 1 to 60000 characters",
       "answer", "ses_a"},
      {R"({"type":"answer","session":"ses_.x","sdp":"v=0"})",
       "answer: no valid session",
       "answer",
       {}},
      {R"({"type":"candidate","session":"ses_a","mid":"0"})",
       "candidate: candidate isn't text of at most 2048 characters", "candidate", "ses_a"},
      {R"({"type":"candidate","session":"ses_a","candidate":"c","mid":0})",
       "candidate: mid isn't text of at most 64 characters", "candidate", "ses_a"},
      {R"({"type":"bye","session":"ses_a"})", "bye: a reason the contract doesn't name", "bye",
       "ses_a"},
      {R"({"type":"bye","session":"ses_a","reason":"gone"})",
       "bye: a reason the contract doesn't name", "bye", "ses_a"},
      {R"({"type":"disconnect"})",
       "disconnect: a reason the contract doesn't name",
       "disconnect",
       {}},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.json);
    const RelayFrame f = RelayFrame::Parse(c.json);
    EXPECT_EQ(f.Kind, RelayFrameKind::Rejected);
    EXPECT_EQ(f.Problem, c.problem);
    EXPECT_EQ(f.Type, c.type);
    EXPECT_EQ(f.SessionId, c.session);
    EXPECT_FALSE(f.Message);
  }
}

TEST(RelayFrameTest, HeartbeatIsAWholeNumberOfAtLeastOneCappedAtAnHour) {
  const std::pair<std::string, std::optional<int>> cases[] = {
      {"15", 15}, {"15.0", 15}, {"1.5e1", 15},  {"7200", 3600}, {"1", 1},    {"15.5", {}},
      {"0", {}},  {"-3", {}},   {"\"15\"", {}}, {"null", {}},   {"0.5", {}},
  };
  for (const auto& [beat, expected] : cases) {
    SCOPED_TRACE(beat);
    const RelayFrame f =
        RelayFrame::Parse(R"({"type":"welcome","deviceId":")" + std::string(kDevice) +
                          R"(","heartbeatSeconds":)" + beat + "}");
    if (expected) {
      ASSERT_EQ(f.Kind, RelayFrameKind::Message);
      EXPECT_EQ(std::get<RelayWelcome>(*f.Message),
                (RelayWelcome{std::string(kDevice), *expected}));
    } else {
      EXPECT_EQ(f.Problem, "welcome: heartbeatSeconds isn't a whole number of at least 1");
    }
  }
}

TEST(RelayFrameTest, ReadsARequestLeavingOutWhatIsntPlainOrAnAddress) {
  const RelayFrame f = RelayFrame::Parse(
      R"({"type":"request","session":"ses_a1","ops":["control","view"],"extra":1,)"
      R"("viewer":{"id":"op-1","name":"Ann\u0009B","address":"FE80::0001"},)"
      R"("iceServers":[{"urls":["stun:stun.example:3478"]},{"urls":["http://x"]}]})");
  ASSERT_EQ(f.Kind, RelayFrameKind::Message) << f.Problem.value_or("");
  const auto& r = std::get<RelayRequest>(*f.Message);
  EXPECT_EQ(r.SessionId, "ses_a1");
  EXPECT_EQ(r.Operations, AllowedOperations::View | AllowedOperations::Control);
  EXPECT_EQ(r.ViewerId, "op-1");
  EXPECT_FALSE(r.Name);  // a control character
  EXPECT_EQ(r.Address, "fe80::1");
  ASSERT_TRUE(r.IceServers);
  EXPECT_EQ(r.IceServers->size(), 1u);
  EXPECT_EQ(LogText(*f.Message),
            "RelayRequest { SessionId = ses_a1, Operations = View, Control, ViewerId = op-1, "
            "IceServers = 1 }");

  const RelayFrame named = RelayFrame::Parse(
      R"({"type":"request","session":"ses_a1","ops":["view"],"viewer":{"id":"v","name":"Zoë 🙂",)"
      R"("address":"10.1"},"iceServers":{"urls":[]}})");
  const auto& n = std::get<RelayRequest>(*named.Message);
  EXPECT_EQ(n.Name, "Zoë 🙂");
  EXPECT_FALSE(n.Address);
  EXPECT_FALSE(n.IceServers);
  EXPECT_EQ(LogText(*named.Message),
            "RelayRequest { SessionId = ses_a1, Operations = View, ViewerId = v, IceServers = "
            "the connection's }");

  const RelayFrame long_name = RelayFrame::Parse(
      R"({"type":"request","session":"ses_a1","ops":["view"],"viewer":{"id":"v","name":")" +
      std::string(257, 'n') + "\"}}");
  EXPECT_FALSE(std::get<RelayRequest>(*long_name.Message).Name);
}

TEST(RelayFrameTest, ReadsTheOtherKindsAndKeepsSecretsOutOfTheirTexts) {
  const RelayFrame answer = RelayFrame::Parse(R"({"type":"answer","session":"ses_a","sdp":"v=0"})");
  EXPECT_EQ(std::get<RelayAnswer>(*answer.Message), (RelayAnswer{"ses_a", "v=0"}));
  EXPECT_EQ(LogText(*answer.Message), "RelayAnswer { SessionId = ses_a, Sdp = (3 characters) }");

  const RelayFrame candidate =
      RelayFrame::Parse(R"({"type":"candidate","session":"ses_a","candidate":"","mid":""})");
  EXPECT_EQ(std::get<RelayCandidate>(*candidate.Message), (RelayCandidate{"ses_a", "", ""}));

  const RelayFrame bye =
      RelayFrame::Parse(R"({"type":"bye","session":"ses_a","reason":"revoked"})");
  EXPECT_EQ(std::get<RelayBye>(*bye.Message), (RelayBye{"ses_a", RelayByeReason::Revoked}));
  EXPECT_EQ(LogText(*bye.Message), "RelayBye { SessionId = ses_a, Reason = Revoked }");

  EXPECT_EQ(RelayFrame::Parse(R"({"type":"disconnect","reason":"removed"})").Message,
            RelayInbound(RelayDisconnect{}));
  EXPECT_EQ(RelayFrame::Parse(R"({"type":"uninstall"})").Message, RelayInbound(RelayUninstall{}));

  const RelayFrame welcome = RelayFrame::Parse(
      R"({"type":"welcome","deviceId":"aa:bb:cc:dd:ee:01","heartbeatSeconds":20})");
  EXPECT_EQ(LogText(*welcome.Message), "RelayWelcome { HeartbeatSeconds = 20 }");
}

TEST(RelayFrameTest, IgnoresUnknownTypesWithoutASession) {
  for (const char* json : {R"({"type":"hello","session":"ses_a"})", R"({"type":"Welcome"})"}) {
    const RelayFrame f = RelayFrame::Parse(std::string_view(json));
    EXPECT_EQ(f.Kind, RelayFrameKind::Ignored);
    EXPECT_EQ(f.Problem, "unknown type");
    EXPECT_FALSE(f.Type);
    EXPECT_FALSE(f.SessionId);
  }
}

TEST(RelayFrameTest, TakesAFrameOfExactly64KiBAndRefusesOneByteMore) {
  const std::string head = R"({"type":"uninstall","pad":")";
  std::string frame = head + std::string(kRelayFrameLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(frame.size(), kRelayFrameLimit);
  EXPECT_EQ(RelayFrame::Parse(frame).Kind, RelayFrameKind::Message);
  frame.insert(head.size(), "x");
  EXPECT_EQ(RelayFrame::Parse(frame).Problem, "over 64 KiB");
}

// Each writer, byte for byte.
TEST(RelayOutboundTest, WritesEachFrameExactly) {
  EXPECT_EQ(Text(RelayOutbound::Ready("ses_a")), R"({"type":"ready","session":"ses_a"})");
  EXPECT_EQ(Text(RelayOutbound::Declined("ses_a", RelayDeclineReason::Busy, {})),
            R"({"type":"declined","session":"ses_a","reason":"busy"})");
  EXPECT_EQ(Text(RelayOutbound::Declined("ses_a", RelayDeclineReason::Blocked, 200ms)),
            R"({"type":"declined","session":"ses_a","reason":"blocked","retryAfter":1})");
  EXPECT_EQ(Text(RelayOutbound::Declined("ses_a", RelayDeclineReason::Blocked, 2h)),
            R"({"type":"declined","session":"ses_a","reason":"blocked","retryAfter":300})");
  EXPECT_EQ(Text(RelayOutbound::Declined("ses_a", RelayDeclineReason::Blocked, {})),
            R"({"type":"declined","session":"ses_a","reason":"blocked"})");
  EXPECT_EQ(Text(RelayOutbound::Offer("ses_a", "v=0\r\n")),
            R"({"type":"offer","session":"ses_a","sdp":"v=0\r\n"})");
  EXPECT_EQ(
      Text(RelayOutbound::Candidate("ses_a", "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0")),
      R"({"type":"candidate","session":"ses_a","candidate":"candidate:1 1 udp 1 )"
      R"(127.0.0.1 9 typ host","mid":"0"})");
  EXPECT_EQ(Text(RelayOutbound::Ended("ses_a", RelayEndReason::AccessKeyRefused)),
            R"({"type":"ended","session":"ses_a","reason":"accessKeyRefused"})");
  EXPECT_EQ(Text(RelayOutbound::Status(RelayReadinessReport::Unknown())),
            R"({"type":"status","state":"unknown"})");
  EXPECT_EQ(
      Text(RelayOutbound::Status({"accessibilityNotGranted", RelayReadiness::Limited, {}, {}})),
      R"({"type":"status","state":"limited","detail":"accessibilityNotGranted"})");
  EXPECT_EQ(Text(RelayOutbound::Status(RelayReadinessReport::Updating({1, 2, 3, 4}))),
            R"({"type":"status","state":"updating","version":"1.2.3.4"})");
  EXPECT_EQ(Text(RelayOutbound::Status(RelayReadinessReport::Blocked(299500ms))),
            R"({"type":"status","state":"blocked","retryAfter":300})");
}

TEST(RelayOutboundTest, EscapesConservatively) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b", R"("a\u0022b")"},
      {"&'+<>`", R"("\u0026\u0027\u002B\u003C\u003E\u0060")"},
      {"\\", R"("\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x7f", 3), R"("\u0001\u001F\u007F")"},
      {"é", R"("\u00E9")"},
      {"🙂", R"("\uD83D\uDE42")"},
      {"\xff", R"("\uFFFD")"},
      {" ~/=:", R"(" ~/=:")"},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    RelayOutbound::AppendString(out, text);
    EXPECT_EQ(out, json);
  }
}

TEST(RelayOutboundTest, RefusesFramesThatBreakTheContract) {
  struct Case {
    std::function<void()> write;
    std::string message;
    std::string param;
  };
  const std::string sdp60000(60000, 's');
  const std::vector<Case> cases = {
      {[] { RelayOutbound::Ready("ses_"); }, "Not a session ID the relay gave.", "sessionId"},
      {[] { RelayOutbound::Declined("ses_a", RelayDeclineReason::Busy, 5s); },
       "A time to retry goes with blocked only.", "blockLeft"},
      {[] { RelayOutbound::Offer("ses_a", std::nullopt); }, "", "sdp"},
      {[] { RelayOutbound::Offer("ses_a", ""); }, "A session description is 1 to 60000 characters.",
       "sdp"},
      {[] { RelayOutbound::Offer("ses_a", std::string(60001, 's')); },
       "A session description is 1 to 60000 characters.", "sdp"},
      // Fits in characters, but not once every "+" is escaped to six bytes.
      {[] { RelayOutbound::Offer("ses_a", std::string(60000, '+')); },
       "The offer message is over 64 KiB once written.", "fields"},
      {[] { RelayOutbound::Candidate("ses_a", std::nullopt, "0"); }, "", "candidate"},
      {[] { RelayOutbound::Candidate("ses_a", "c", std::nullopt); }, "", "mid"},
      {[] { RelayOutbound::Candidate("ses_a", std::string(2049, 'c'), "0"); },
       "A candidate is at most 2048 characters.", "candidate"},
      {[] { RelayOutbound::Candidate("ses_a", "c", std::string(65, 'm')); },
       "A media ID is at most 64 characters.", "mid"},
      {[] { RelayOutbound::Ended("ses_a", static_cast<RelayEndReason>(4)); }, "", "reason"},
      {[] {
         RelayOutbound::Status({"x", RelayReadiness::Ok, {}, {}});
       },
       "A status detail is a code of 1 to 256 ASCII letters and digits, with limited or error "
       "only.",
       "report"},
      {[] {
         RelayOutbound::Status({"not-a-code", RelayReadiness::Error, {}, {}});
       },
       "A status detail is a code of 1 to 256 ASCII letters and digits, with limited or error "
       "only.",
       "report"},
      {[] {
         RelayOutbound::Status({{}, RelayReadiness::Updating, {}, {}});
       },
       "A version goes with updating, and updating has one.", "report"},
      {[] {
         RelayOutbound::Status({{}, RelayReadiness::Blocked, {}, 301});
       },
       "A time to retry goes with blocked, 1 to 300 seconds, and blocked has one.", "report"},
      {[] {
         RelayOutbound::Status({{}, RelayReadiness::Ok, {}, 5});
       },
       "A time to retry goes with blocked, 1 to 300 seconds, and blocked has one.", "report"},
      {[] {
         RelayOutbound::Status({{}, static_cast<RelayReadiness>(6), {}, {}});
       },
       "", "state"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    try {
      cases[i].write();
      ADD_FAILURE() << "written";
    } catch (const ArgumentException& e) {
      EXPECT_EQ(e.ParamName(), cases[i].param);
      if (!cases[i].message.empty()) {
        EXPECT_EQ(std::string(e.what()), cases[i].message);
      }
    }
  }
  // The longest description that fits is written.
  EXPECT_NO_THROW(RelayOutbound::Offer("ses_a", sdp60000));
}

TEST(RelayOutboundTest, NamesOneOperationAtATime) {
  EXPECT_EQ(WireName(AllowedOperations::CtrlAltDel), "ctrlAltDel");
  for (AllowedOperations bad :
       {AllowedOperations::None, AllowedOperations::View | AllowedOperations::Control}) {
    try {
      WireName(bad);
      ADD_FAILURE();
    } catch (const host::interop::ArgumentOutOfRangeException& e) {
      EXPECT_EQ(e.ParamName(), "operation");
      EXPECT_EQ(std::string(e.what()), "one operation, not a combination");
    }
  }
}

TEST(RelayOutboundTest, WhatIsWrittenReadsBackAsTheSameText) {
  // A session frame's strings survive the escaping: the relay reads back what was meant.
  const std::string sdp = "v=0\r\na=x:\"&'+<>`é🙂\\\r\n";
  const std::vector<uint8_t> bytes = RelayOutbound::Offer("ses_a", sdp);
  const RelayFrame back = RelayFrame::Parse(
      R"({"type":"answer",)" + Text(bytes).substr(std::string_view(R"({"type":"offer",)").size()));
  ASSERT_EQ(back.Kind, RelayFrameKind::Message);
  EXPECT_EQ(std::get<RelayAnswer>(*back.Message).Sdp, sdp);
}

}  // namespace
}  // namespace trd::daemon::remote
