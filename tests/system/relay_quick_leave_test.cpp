// Short sessions on the whole road, as operators leave them: Chromium as operators run it (its
// own defaults, so its host candidates are mDNS ".local" names) on the operator's page that the
// local relay serves, asking the installed, enrolled daemon for a session with the access key and
// leaving it a moment after it connected, or while it still connects, by the page's Disconnect
// or by closing the browser. The daemon must live through every one of them and take the next
// session. Runs as root in a private mount namespace and a private network
// (tools/harness/relay_road.sh).
#include "tools/harness/relay_road.h"

namespace trd::system_test {
namespace {

class RelayQuickLeave : public RoadSuite {
 protected:
  static void SetUpTestSuite() { SetUpRoad(Made::kEnrolled); }

  // The page, opened in a new browser when the last one was closed; the page's candidates are
  // kept as it sends them. False when no browser could start (the case is skipped).
  static bool EnsurePage() {
    Road& r = road();
    if (r.page) return true;
    std::string unavailable;
    const std::string opened = r.OpenPage(&unavailable);
    if (!unavailable.empty()) return false;
    EXPECT_EQ(opened, "") << r.Tail();
    r.page->Evaluate(R"((() => {
      window.trdSentCandidates = [];
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (data) {
        try {
          const m = JSON.parse(data);
          if (m.type === 'candidate') window.trdSentCandidates.push(m.candidate);
        } catch { /* not ours */ }
        return send.call(this, data);
      };
      return true;
    })())");
    return opened.empty();
  }
};

// How an operator leaves: the page's Disconnect, or the browser closed.
enum class Way { kDisconnect, kCloseBrowser };

struct Leave {
  // The page's phase the delay counts from: "connected" (the peer connection is up) or
  // "connecting" (the answer is sent, the page says "Connecting…").
  const char* phase;
  std::chrono::milliseconds after;
  Way way;
};

std::string Describe(const Leave& leave) {
  return std::string(leave.way == Way::kDisconnect ? "Disconnect" : "browser closed") + " " +
         std::to_string(leave.after.count()) + " ms after " + leave.phase;
}

// Waits in the page for `phase` (or an end), then for `after`, and presses Disconnect when asked;
// what the page saw.
std::string LeaveScript(const Leave& leave) {
  return "(async () => {"
         " const v = window.trdViewer;"
         " const over = () => ['ended', 'failed', 'declined'].includes(v.phase);"
         " await new Promise((resolve) => { const t = setInterval(() => {"
         "   if (v.phase === '" +
         std::string(leave.phase) +
         "' || over()) { clearInterval(t); resolve(); } }, 2); });"
         " const reached = v.phase;"
         " if (over()) return { reached, endReason: v.endReason };"
         " await new Promise((resolve) => setTimeout(resolve, " +
         std::to_string(leave.after.count()) +
         "));"
         " const left = v.phase;" +
         (leave.way == Way::kDisconnect ? " document.getElementById('disconnect').click();" : "") +
         " return { reached, left }; })()";
}

TEST_F(RelayQuickLeave, SessionsLeftRightAfterTheyConnectEndAndTheDaemonLivesOn) {
  Road& r = road();
  const pid_t daemon = r.daemon->Pid();
  ASSERT_GT(daemon, 0);
  std::vector<Leave> leaves;
  for (const auto after : {200ms, 500ms, 1000ms, 1500ms, 2000ms}) {
    for (const Way way :
         {Way::kDisconnect, Way::kCloseBrowser, Way::kDisconnect, Way::kCloseBrowser}) {
      leaves.push_back({"connected", after, way});
    }
  }
  for (const auto after : {0ms, 50ms, 100ms}) {
    leaves.push_back({"connecting", after, Way::kDisconnect});
    leaves.push_back({"connecting", after, Way::kCloseBrowser});
  }

  const size_t mark = DaemonLog::Mark();
  std::vector<std::string> candidates;
  for (const Leave& leave : leaves) {
    SCOPED_TRACE(Describe(leave));
    if (!EnsurePage()) GTEST_SKIP() << r.world.skip;
    // Asked once: the relay hands the daemon the last session's bye before this request, and
    // the daemon reads the request only once that session has let the machine go.
    r.page->ConnectWith(r.device, r.key);
    const json::object seen = r.page->Evaluate(LeaveScript(leave), kLong).as_object();
    const std::optional<int> exited = r.daemon->Ended();
    ASSERT_FALSE(exited) << "the daemon ended with " << *exited << r.Tail();
    ASSERT_EQ(Str(seen, "reached"), leave.phase) << json::serialize(seen) << r.Tail();
    if (leave.way == Way::kCloseBrowser) {
      const json::value sent = r.page->Evaluate("window.trdSentCandidates");
      for (const auto& c : sent.as_array()) candidates.push_back(json::value_to<std::string>(c));
      r.page->Stop();
      r.page.reset();
    }
  }
  // Every browser named its host candidates in mDNS, as operators' browsers do.
  ASSERT_FALSE(candidates.empty());
  for (const auto& c : candidates) {
    if (c.find(" host ") != std::string::npos) {
      EXPECT_NE(c.find(".local "), std::string::npos) << c;
    }
  }

  // A session after them works, asked once: connected, its frames shown.
  ASSERT_TRUE(EnsurePage());
  r.page->ConnectWith(r.device, r.key);
  const auto connected = r.page->WaitState([](const json::object& s) {
    const std::string phase = Str(s, "phase");
    return (phase == "connected" && s.at("hello").is_object() && Int(s, "framesDecoded") > 0) ||
           phase == "declined" || phase == "ended" || phase == "failed";
  });
  ASSERT_TRUE(connected) << json::serialize(r.page->State()) << r.Tail();
  EXPECT_EQ(Str(*connected, "phase"), "connected") << json::serialize(*connected) << r.Tail();
  r.page->Click("#disconnect");
  // Every session ended in the daemon, which is the process it was at the start.
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session ended: ", leaves.size() + 1, mark))
      << r.Tail();
  EXPECT_EQ(DaemonLog::Count("declined as busy", mark), 0u) << r.Tail();
  // Nothing of any of them is left in the daemon: no thread of a pipeline or an ICE agent.
  EXPECT_EQ(SessionThreadsLeft(daemon), "") << "left of the sessions" << r.Tail();
  EXPECT_EQ(r.daemon->Pid(), daemon);
  EXPECT_FALSE(r.daemon->Ended()) << r.Tail();
  EXPECT_EQ(r.daemon->Stop(), 0) << r.Tail();
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) { return trd::system_test::RoadSuite::Main(argc, argv); }
