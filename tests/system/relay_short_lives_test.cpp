// The short lives of a session other than the viewer leaving, on the whole road with Chromium as
// operators run it: an offer the viewer never answers, an answer refused at the access proof or
// at the DTLS certificate, ICE that fails once the connection is up, and the agent going away
// mid-session. Each session ends in the daemon by itself; nothing of it outlives it (no thread
// of the engine's pipeline or its ICE agent is left), the daemon is the same process, and the
// next session, asked for once, connects. The cases run in order over one world; runs as root in
// a private mount namespace and a private network (tools/harness/relay_road.sh).
#include <signal.h>

#include <regex>
#include <set>

#include "tools/harness/relay_road.h"

namespace trd::system_test {
namespace {

pid_t g_daemon = -1;

class RelayShortLives : public RoadSuite {
 protected:
  static void SetUpTestSuite() {
    SetUpRoad(Made::kWithPage);
    if (road().daemon) g_daemon = road().daemon->Pid();
  }
  void SetUp() override {
    RoadSuite::SetUp();
    mark_ = DaemonLog::Mark();
  }

  OperatorPage& page() { return *road().page; }

  // The session ended in the daemon with `reason`, and nothing of it is left. The end line of a
  // session refused for the key is written once a minute: such a session's end is the "ended"
  // the page was told, which the daemon sends once the session has let the machine go.
  void ExpectEndedAndGone(const std::string& reason) {
    Road& r = road();
    if (reason != "AccessKeyRefused") {
      EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: " + reason, 1, mark_))
          << r.Tail();
    }
    EXPECT_EQ(SessionThreadsLeft(g_daemon), "") << "left of the session" << r.Tail();
    const std::optional<int> exited = r.daemon->Ended();
    EXPECT_FALSE(exited) << "the daemon ended with " << *exited << r.Tail();
    EXPECT_EQ(r.daemon->Pid(), g_daemon);
  }

  // A session asked for once connects, with frames; then the page leaves it.
  void ExpectTheNextSessionConnects() {
    Road& r = road();
    const size_t mark = DaemonLog::Mark();
    const auto connected = page().Connect(r.device, r.key);
    ASSERT_TRUE(connected) << json::serialize(page().State()) << r.Tail();
    ASSERT_EQ(Str(*connected, "phase"), "connected") << json::serialize(*connected) << r.Tail();
    page().Click("#disconnect");
    EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: ViewerLeft", 1, mark)) << r.Tail();
  }

  // Evaluates `script` in the page, which must answer true.
  void InPage(const std::string& script) {
    ASSERT_TRUE(page().Evaluate(script).as_bool()) << script;
  }

  size_t mark_ = 0;
};

// The viewer never proved the key the machine keeps: at the deadline the session is refused for
// it, and the page is told so.
TEST_F(RelayShortLives, AnOfferNeverAnsweredEndsAtItsNegotiationDeadline) {
  Road& r = road();
  // The page takes the offer and never answers it.
  InPage(R"((() => {
    const proof = window.trdProof;
    proof.trueCheckOffer = proof.checkOffer;
    proof.checkOffer = () => new Promise(() => {});
    return true;
  })())");
  page().ConnectWith(r.device, r.key);
  ASSERT_TRUE(page().WaitState([](const json::object& s) { return Str(s, "phase") == "admitted"; }))
      << json::serialize(page().State()) << r.Tail();
  const auto ended = page().WaitState([](const json::object& s) {
    return Str(s, "phase") == "ended" && !Str(s, "endReason").empty();
  });
  ASSERT_TRUE(ended) << json::serialize(page().State()) << r.Tail();
  EXPECT_EQ(Str(*ended, "endReason"), "accessKeyRefused") << json::serialize(*ended);
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAndGone("AccessKeyRefused"));
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session ended: TimedOut", mark_), 0u) << r.Tail();
  InPage("window.trdProof.checkOffer = window.trdProof.trueCheckOffer, true");
  ExpectTheNextSessionConnects();
}

TEST_F(RelayShortLives, AnAnswerWhoseProofDoesntVerifyIsRefused) {
  Road& r = road();
  // The answer's proof line with one character of its MAC changed.
  InPage(R"((() => {
    const proof = window.trdProof;
    proof.trueSignAnswer = proof.signAnswer;
    proof.signAnswer = async (...args) => {
      const sdp = await proof.trueSignAnswer(...args);
      return sdp.replace(/^(a=x-qk-access:1 .*)(.)(\r?)$/m,
                         (line, head, last, cr) => head + (last === 'A' ? 'B' : 'A') + cr);
    };
    return true;
  })())");
  page().ConnectWith(r.device, r.key);
  const auto refused =
      page().WaitState([](const json::object& s) { return !Str(s, "endReason").empty(); });
  InPage("window.trdProof.signAnswer = window.trdProof.trueSignAnswer, true");
  ASSERT_TRUE(refused) << json::serialize(page().State()) << r.Tail();
  EXPECT_EQ(Str(*refused, "endReason"), "accessKeyRefused") << json::serialize(*refused);
  EXPECT_TRUE(DaemonLog::WaitFor(
      "\\[320\\] A session didn't prove this device's access key, and was refused: ", 1, mark_))
      << r.Tail();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAndGone("AccessKeyRefused"));
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The viewer is connected\\.", mark_), 0u) << r.Tail();
  ExpectTheNextSessionConnects();
}

TEST_F(RelayShortLives, AnAnswerProvingAnotherDtlsCertificateIsRefused) {
  Road& r = road();
  page().ProveAMadeUpFingerprint(true);
  page().ConnectWith(r.device, r.key);
  const auto refused =
      page().WaitState([](const json::object& s) { return !Str(s, "endReason").empty(); });
  page().ProveAMadeUpFingerprint(false);
  ASSERT_TRUE(refused) << json::serialize(page().State()) << r.Tail();
  EXPECT_EQ(Str(*refused, "endReason"), "accessKeyRefused") << json::serialize(*refused);
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAndGone("AccessKeyRefused"));
  ExpectTheNextSessionConnects();
}

// The network between the browser and the machine goes once the session is up: the daemon's own
// connectivity checks find the viewer gone (the page's bye is held back, so the daemon decides).
TEST_F(RelayShortLives, IceThatFailsOnceConnectedEndsTheSession) {
  Road& r = road();
  InPage(R"((() => {
    const send = WebSocket.prototype.send;
    window.trdTrueSend = send;
    WebSocket.prototype.send = function (data) {
      try {
        if (JSON.parse(data).type === 'bye') return undefined;
      } catch { /* not ours */ }
      return send.call(this, data);
    };
    return true;
  })())");
  const auto connected = page().Connect(r.device, r.key);
  ASSERT_TRUE(connected && Str(*connected, "phase") == "connected")
      << json::serialize(page().State()) << r.Tail();
  // Every UDP datagram (IPv4 and IPv6) on the private network's loopback, through which both
  // ends' addresses reach each other, is dropped from now on; the relay's and the driver's TCP
  // connections go on.
  ASSERT_EQ(std::system("tc qdisc add dev lo root handle 1: htb default 10 2>/dev/null &&"
                        " tc class add dev lo parent 1: classid 1:10 htb rate 10gbit 2>/dev/null &&"
                        " tc class add dev lo parent 1: classid 1:20 htb rate 10gbit 2>/dev/null &&"
                        " tc qdisc add dev lo parent 1:20 handle 20: pfifo limit 0 &&"
                        " tc filter add dev lo parent 1: protocol ip prio 1 u32"
                        " match ip protocol 17 0xff flowid 1:20 &&"
                        " tc filter add dev lo parent 1: protocol ipv6 prio 2 u32"
                        " match ip6 protocol 17 0xff flowid 1:20"),
            0)
      << "no UDP drop on loopback";
  // The engine's checks give up on the viewer after their own time-outs (tens of seconds).
  EXPECT_TRUE(
      WaitUntil([&] { return DaemonLog::Count("\\[402\\] The session ended: ", mark_) > 0; },
                3 * kLong, 100ms))
      << r.Tail();
  ASSERT_EQ(std::system("tc qdisc del dev lo root"), 0);
  InPage("WebSocket.prototype.send = window.trdTrueSend, true");
  // The page gives up on its side too, or connects again by itself; either way it is left.
  const auto settled = page().WaitState([](const json::object& s) {
    return s.at("session").is_null() ||
           (Str(s, "phase") == "connected" && Int(s, "framesDecoded") > 0);
  });
  ASSERT_TRUE(settled) << json::serialize(page().State()) << r.Tail();
  if (!settled->at("session").is_null()) page().Click("#disconnect");
  // However the engine told it (the connection's state, or the channels it closes with it), the
  // session ended because the connection failed, and nothing of it is left.
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAndGone("ConnectionFailed \\(the connection went Failed\\)"));
  ExpectTheNextSessionConnects();
}

// The agent dies while a viewer watches: the daemon starts another, the picture comes back in
// the same session, and the session ends as usual.
TEST_F(RelayShortLives, TheAgentGoingAwayMidSessionLeavesTheSessionWhole) {
  Road& r = road();
  const auto connected = page().Connect(r.device, r.key);
  ASSERT_TRUE(connected && Str(*connected, "phase") == "connected")
      << json::serialize(page().State()) << r.Tail();
  const std::regex agent_line(R"(\[508\] Session helper (\d+) connected)");
  pid_t agent = -1;
  for (const auto& line : DaemonLog::Lines()) {
    std::smatch m;
    if (std::regex_search(line, m, agent_line)) agent = std::stoi(m[1]);
  }
  ASSERT_GT(agent, 0) << r.Tail();
  const size_t agents = DaemonLog::Count("\\[508\\] Session helper \\d+ connected");
  const int64_t before = Int(page().State(), "framesDecoded");
  ASSERT_EQ(::kill(agent, SIGKILL), 0);
  ASSERT_TRUE(DaemonLog::WaitFor("\\[508\\] Session helper \\d+ connected", agents + 1))
      << "no agent after the first went" << r.Tail();
  // Frames of the new agent reach the same session's page.
  EXPECT_TRUE(page().WaitState([&](const json::object& s) {
    return Str(s, "phase") == "connected" && Int(s, "framesDecoded") > before + 10;
  })) << json::serialize(page().State())
      << r.Tail();
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session ended", mark_), 0u) << r.Tail();
  page().Click("#disconnect");
  ASSERT_NO_FATAL_FAILURE(ExpectEndedAndGone("ViewerLeft"));
  ExpectTheNextSessionConnects();
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) { return trd::system_test::RoadSuite::Main(argc, argv); }
