#include "daemon/remote/relay_sessions.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/test_support.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/remote/relay_access.h"
#include "daemon/remote/testing/recording_session.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using sessions::SessionDecline;
using support::testing::RecordingAuditTrail;

constexpr char kDevice[] = "aa:bb:cc:dd:ee:01";
constexpr char kPrint[] =
    "sha-256 AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33:44:55:"
    "66:77:88:99";

std::string Sdp() {
  return std::string("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:") + kPrint +
         "\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n";
}

using FakeSession = testing::RecordingSession;

enum class Start {
  Admit,
  AdmitAndOffer,
  Decline,
  FailBeforeReady,
  FailAfterReady,
  EndAtOnce,
  SendFails
};

class RelaySessionsTest : public ::testing::Test {
 protected:
  void Make(std::optional<SessionKey> key = std::nullopt) {
    router_ = std::make_shared<RelaySessions>(
        [this](ViewerSessionRequest request, std::vector<sessions::RtcIceServer> ice,
               std::shared_ptr<ISessionSignaling> signaling,
               std::function<void()> ended) -> asio::awaitable<std::shared_ptr<IViewerSession>> {
          requests_.push_back(request);
          ice_.push_back(ice);
          signaling_ = signaling;
          switch (start_) {
            case Start::Decline:
              co_await signaling->DeclinedAsync(SessionDecline::LocallyStopped, 90200ms);
              co_return nullptr;
            case Start::FailBeforeReady:
              throw std::logic_error("no");
            case Start::FailAfterReady:
              co_await signaling->ReadyAsync();
              throw std::logic_error("no");
            case Start::SendFails:
              send_fails_ = true;
              co_await signaling->ReadyAsync();
              co_return nullptr;
            default:
              break;
          }
          co_await signaling->ReadyAsync();
          auto session = std::make_shared<FakeSession>(request.SessionId, signaling, ended);
          session_ = session;
          if (start_ == Start::AdmitAndOffer) co_await signaling->OfferAsync(Sdp());
          if (start_ == Start::EndAtOnce)
            co_await session->EndAsync(SessionEndReason::TimedOut, {});
          co_return session;
        },
        std::vector<IceServer>{IceServer{{"stun:default.example:3478"}, {}, {}}},
        [this](std::vector<uint8_t> frame) -> asio::awaitable<void> {
          if (send_fails_) throw RelayConnectionException("The relay connection failed: x.");
          std::lock_guard lock(mu_);
          sent_.emplace_back(frame.begin(), frame.end());
          co_return;
        },
        std::make_shared<RelayLog>(loggers_.Logger(host::logging::RelayLogEvents::kCategory)),
        std::move(key), audit_, clock_);
  }

  // Parses and routes one frame; true when the router handled it.
  bool Route(std::string_view json) {
    const RelayFrame frame = RelayFrame::Parse(json);
    EXPECT_EQ(frame.Kind, RelayFrameKind::Message) << frame.Problem.value_or("");
    return io_.Run([&]() -> asio::awaitable<bool> {
      co_return co_await router_->OnMessageAsync(&*frame.Message);
    });
  }
  static std::string Request(std::string_view session, std::string_view extra = "") {
    return R"({"type":"request","session":")" + std::string(session) +
           R"(","ops":["view","control"],"viewer":{"id":"op-1")" + std::string(extra) + "}}";
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::vector<int> Ids() { return loggers_.log->Ids(); }
  std::vector<support::SessionDeclined> Declines() {
    std::vector<support::SessionDeclined> out;
    for (const auto& e : audit_->Events()) {
      if (auto* d = std::get_if<support::SessionDeclined>(&e)) out.push_back(*d);
    }
    return out;
  }

  base::testing::IoThreads io_;
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  host::testing::MemoryLoggers loggers_;
  std::shared_ptr<RecordingAuditTrail> audit_ = std::make_shared<RecordingAuditTrail>();
  std::shared_ptr<RelaySessions> router_;
  Start start_ = Start::Admit;
  bool send_fails_ = false;
  std::vector<ViewerSessionRequest> requests_;
  std::vector<std::vector<sessions::RtcIceServer>> ice_;
  std::shared_ptr<ISessionSignaling> signaling_;
  std::shared_ptr<FakeSession> session_;
  std::mutex mu_;
  std::vector<std::string> sent_;
};

TEST(RelayReasonsTest, MapsEveryReason) {
  const std::pair<SessionDecline, RelayDeclineReason> declines[] = {
      {SessionDecline::NoView, RelayDeclineReason::NotReady},
      {SessionDecline::HelperNotRunning, RelayDeclineReason::NotReady},
      {SessionDecline::CaptureNotWorking, RelayDeclineReason::NotReady},
      {SessionDecline::AccountNotSettled, RelayDeclineReason::NotReady},
      {SessionDecline::LocallyStopped, RelayDeclineReason::Blocked},
      {SessionDecline::LocallyClosed, RelayDeclineReason::Blocked},
      {SessionDecline::Updating, RelayDeclineReason::NotReady},
      {SessionDecline::AuditUnavailable, RelayDeclineReason::NotReady},
      {SessionDecline::Busy, RelayDeclineReason::Busy},
      {SessionDecline::AccessKeyRefused, RelayDeclineReason::NotReady},
      {SessionDecline::AccessKeyShown, RelayDeclineReason::NotReady},
  };
  for (const auto& [decline, wire] : declines) EXPECT_EQ(RelayReasons::ForDecline(decline), wire);
  using E = SessionEndReason;
  using W = RelayEndReason;
  const std::pair<E, std::optional<W>> ends[] = {
      {E::Declined, {}},
      {E::TimedOut, W::AgentError},
      {E::ConnectionFailed, W::AgentError},
      {E::ViewerLeft, {}},
      {E::LocalStop, W::LocalStop},
      {E::LocalClose, W::LocalStop},
      {E::RelayDisconnected, {}},
      {E::Removed, {}},
      {E::Update, W::AgentError},
      {E::Revoked, {}},
      {E::Expired, {}},
      {E::AccessKeyRefused, W::AccessKeyRefused},
      {E::AccessKeyShown, W::AgentError},
  };
  for (const auto& [end, wire] : ends) EXPECT_EQ(RelayReasons::ForEnd(end), wire);
  EXPECT_EQ(RelayReasons::ForBye(RelayByeReason::ViewerLeft), E::ViewerLeft);
  EXPECT_EQ(RelayReasons::ForBye(RelayByeReason::Revoked), E::Revoked);
  EXPECT_EQ(RelayReasons::ForBye(RelayByeReason::Expired), E::Expired);
  EXPECT_THROW(RelayReasons::ForDecline(static_cast<SessionDecline>(11)), std::invalid_argument);
  EXPECT_THROW(RelayReasons::ForEnd(static_cast<E>(13)), std::invalid_argument);
}

TEST_F(RelaySessionsTest, StartsOneSessionAndDeclinesAnotherAsBusy) {
  Make();
  EXPECT_TRUE(Route(Request("ses_a")));
  ASSERT_EQ(requests_.size(), 1u);
  EXPECT_EQ(requests_[0].SessionId, "ses_a");
  EXPECT_EQ(requests_[0].Operations, AllowedOperations::View | AllowedOperations::Control);
  EXPECT_EQ(requests_[0].ViewerDisplayName, "op-1");  // no name: the viewer id
  ASSERT_EQ(ice_[0].size(), 1u);
  EXPECT_EQ(ice_[0][0].Urls[0], "stun:default.example:3478");
  EXPECT_EQ(router_->Current(), session_);

  EXPECT_TRUE(Route(Request(
      "ses_b",
      R"(,"name":"Ann"},"iceServers":[{"urls":["turn:t.example"],"username":"u","credential":"c"}],"x":{)")));
  EXPECT_EQ(requests_.size(), 1u);
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{R"({"type":"ready","session":"ses_a"})",
                                      R"({"type":"declined","session":"ses_b","reason":"busy"})"}));
  ASSERT_EQ(Declines().size(), 1u);
  EXPECT_EQ(Declines()[0], (support::SessionDeclined{"ses_b", "op-1", SessionDecline::Busy}));
  EXPECT_TRUE(loggers_.log->WaitFor(312));
  EXPECT_EQ(router_->Current(), session_);
  EXPECT_FALSE(session_->End());
}

TEST_F(RelaySessionsTest, RoutesTheRunningSessionsFramesAndDropsOthers) {
  Make();
  Route(Request("ses_a"));
  EXPECT_TRUE(Route(R"({"type":"answer","session":"ses_a","sdp":"v=0"})"));
  EXPECT_TRUE(Route(R"({"type":"candidate","session":"ses_a","candidate":"c1","mid":"0"})"));
  EXPECT_TRUE(Route(R"({"type":"answer","session":"ses_z","sdp":"v=0"})"));
  EXPECT_TRUE(Route(R"({"type":"bye","session":"ses_z","reason":"revoked"})"));
  EXPECT_EQ(session_->Answers(), (std::vector<std::string>{"v=0"}));
  EXPECT_EQ(session_->Candidates().size(), 1u);
  const auto lines = loggers_.log->Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find(
                                      "A relay answer for a session that isn't the running one "
                                      "was dropped.") != std::string::npos;
                         }),
            lines.end());
  EXPECT_FALSE(session_->End());
  EXPECT_TRUE(Route(R"({"type":"bye","session":"ses_a","reason":"viewerLeft"})"));
  EXPECT_EQ(session_->End(), SessionEndReason::ViewerLeft);
  EXPECT_EQ(session_->EndDetail(), "the relay's bye");
  EXPECT_EQ(router_->Current(), nullptr);
  // ViewerLeft tells the relay nothing.
  EXPECT_EQ(Sent().size(), 1u);

  Route(Request("ses_b"));
  EXPECT_TRUE(Route(R"({"type":"bye","session":"ses_b","reason":"expired"})"));
  EXPECT_EQ(session_->End(), SessionEndReason::Expired);
  EXPECT_EQ(session_->EndDetail(), std::nullopt);
  // Frames that aren't session frames are the client's.
  EXPECT_FALSE(Route(R"({"type":"uninstall"})"));
}

// Without a key, whoever runs keeps the machine, however long.
TEST_F(RelaySessionsTest, WithoutAKeyARunningSessionIsNeverGivenUp) {
  Make();
  Route(Request("ses_a"));
  clock_->Advance(RelaySessions::kProofGrace * 3);
  Route(Request("ses_b"));
  EXPECT_EQ(Sent().back(), R"({"type":"declined","session":"ses_b","reason":"busy"})");
  EXPECT_FALSE(session_->End());
}

TEST_F(RelaySessionsTest, AFailedStartIsAbandonedByWhatTheRelayWasTold) {
  Make();
  start_ = Start::FailBeforeReady;
  Route(Request("ses_a"));
  start_ = Start::FailAfterReady;
  Route(Request("ses_b"));
  start_ = Start::Decline;
  Route(Request("ses_c"));
  EXPECT_EQ(Sent(),
            (std::vector<std::string>{
                R"({"type":"declined","session":"ses_a","reason":"notReady"})",
                R"({"type":"ready","session":"ses_b"})",
                R"({"type":"ended","session":"ses_b","reason":"agentError"})",
                R"({"type":"declined","session":"ses_c","reason":"blocked","retryAfter":91})"}));
  auto ids = Ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 313), 2);
  EXPECT_EQ(router_->Current(), nullptr);
}

TEST_F(RelaySessionsTest, TheConnectionsOwnFailurePassesOn) {
  Make();
  start_ = Start::SendFails;
  EXPECT_THROW(Route(Request("ses_a")), RelayConnectionException);
  send_fails_ = false;
  start_ = Start::Admit;
  Route(Request("ses_b"));
  send_fails_ = true;
  EXPECT_THROW(Route(Request("ses_c")), RelayConnectionException);  // the busy decline
}

TEST_F(RelaySessionsTest, ASessionEndedBeforeItsStarterReturnedNeverRuns) {
  Make();
  start_ = Start::EndAtOnce;
  Route(Request("ses_a"));
  EXPECT_EQ(router_->Current(), nullptr);
  EXPECT_EQ(Sent().back(), R"({"type":"ended","session":"ses_a","reason":"agentError"})");
}

TEST_F(RelaySessionsTest, TheConnectionsEndEndsTheSession) {
  Make();
  Route(Request("ses_a"));
  io_.Run([&]() -> asio::awaitable<void> { co_await router_->OnConnectionClosedAsync(); });
  EXPECT_EQ(session_->End(), SessionEndReason::RelayDisconnected);
  Route(Request("ses_b"));
  io_.Run(
      [&]() -> asio::awaitable<void> { co_await router_->EndAsync(SessionEndReason::Removed); });
  EXPECT_EQ(session_->End(), SessionEndReason::Removed);
}

TEST_F(RelaySessionsTest, SignallingWritesWhatEachCallAsks) {
  Make();
  Route(Request("ses_a"));
  io_.Run([&]() -> asio::awaitable<void> {
    std::string first = "candidate:1", second = "candidate:2", offer = "v=0\r\n";
    std::optional<std::string> no_mid, mid = "0";
    co_await signaling_->CandidateAsync(std::move(first), std::move(no_mid));
    co_await signaling_->CandidateAsync(std::move(second), std::move(mid));
    co_await signaling_->OfferAsync(std::move(offer));
  });
  EXPECT_EQ(Sent()[1],
            R"({"type":"candidate","session":"ses_a","candidate":"candidate:2","mid":"0"})");
  EXPECT_EQ(Sent()[2], R"({"type":"offer","session":"ses_a","sdp":"v=0\r\n"})");
  EXPECT_TRUE(loggers_.log->WaitFor(315));
  // A failed offer is a line, not a failure.
  send_fails_ = true;
  io_.Run([&]() -> asio::awaitable<void> {
    std::string offer = "v=0\r\n";
    co_await signaling_->OfferAsync(std::move(offer));
  });
  EXPECT_TRUE(loggers_.log->WaitFor(315, 2));
  const auto lines = loggers_.log->Lines();
  EXPECT_NE(lines.back().find("The session's offer couldn't go to the relay: The relay connection "
                              "failed: x."),
            std::string::npos);
  EXPECT_THROW(RelaySignaling(
                   "bad", [](std::vector<uint8_t>) -> asio::awaitable<void> { co_return; },
                   [](std::string_view) {}),
               std::invalid_argument);
}

class ProvingTest : public RelaySessionsTest {
 protected:
  void SetUp() override { Make(AccessKey::Derive(std::vector<uint8_t>(16, 0x5A), kDevice)); }
};

TEST_F(ProvingTest, SignsTheOfferAndRefusesAnAnswerThatDoesntProveTheKey) {
  start_ = Start::AdmitAndOffer;
  Route(Request("ses_a"));
  ASSERT_EQ(Sent().size(), 2u);
  EXPECT_NE(Sent()[1].find("a=x-qk-access:1 "), std::string::npos);
  // An answer whose proof line is made without the key.
  Route(std::string(R"({"type":"answer","session":"ses_a","sdp":")") +
        "v=0\\r\\na=fingerprint:" + kPrint +
        "\\r\\na=x-qk-access:1 AAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAAA "
        "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\\r\\n\"}");
  EXPECT_TRUE(session_->Answers().empty());
  EXPECT_EQ(session_->End(), SessionEndReason::AccessKeyRefused);
  EXPECT_EQ(Sent().back(), R"({"type":"ended","session":"ses_a","reason":"accessKeyRefused"})");
  ASSERT_EQ(Declines().size(), 1u);
  EXPECT_EQ(Declines()[0],
            (support::SessionDeclined{"ses_a", "op-1", SessionDecline::AccessKeyRefused}));
  const auto lines = loggers_.log->Lines();
  EXPECT_NE(
      lines.back().find("A session didn't prove this device's access key, and was refused: the "
                        "answer proves another access key."),
      std::string::npos)
      << lines.back();
}

TEST_F(ProvingTest, AnAnswerBeforeTheOfferIsRefused) {
  Route(Request("ses_a"));
  Route(R"({"type":"answer","session":"ses_a","sdp":"v=0"})");
  EXPECT_EQ(session_->End(), SessionEndReason::AccessKeyRefused);
  EXPECT_EQ(Sent().back(), R"({"type":"ended","session":"ses_a","reason":"accessKeyRefused"})");
  EXPECT_NE(loggers_.log->Lines().back().find("an answer came before the session's offer"),
            std::string::npos);
}

// However a session ends, nothing of it stays behind: not the session, not its signalling (with
// its copy of the key).
TEST_F(ProvingTest, AnEndedSessionIsFreedWithItsSignalling) {
  const std::pair<Start, std::string> ways[] = {
      {Start::AdmitAndOffer, R"({"type":"bye","session":"ses_a","reason":"viewerLeft"})"},
      {Start::AdmitAndOffer, R"({"type":"answer","session":"ses_b","sdp":"v=0"})"},
      {Start::Admit, R"({"type":"bye","session":"ses_c","reason":"expired"})"},
      {Start::EndAtOnce, ""},
      {Start::FailAfterReady, ""},
  };
  std::vector<std::weak_ptr<FakeSession>> sessions;
  std::vector<std::weak_ptr<ISessionSignaling>> signalings;
  char id = 'a';
  for (const auto& [start, end] : ways) {
    start_ = start;
    Route(Request(std::string("ses_") + id++));
    if (!end.empty()) Route(end);
    EXPECT_EQ(router_->Current(), nullptr);
    sessions.push_back(session_);
    signalings.push_back(signaling_);
    session_.reset();
    signaling_.reset();
  }
  // The connection's end, for a session still running.
  start_ = Start::Admit;
  Route(Request("ses_f"));
  sessions.push_back(session_);
  signalings.push_back(signaling_);
  session_.reset();
  signaling_.reset();
  io_.Run([&]() -> asio::awaitable<void> { co_await router_->OnConnectionClosedAsync(); });

  for (size_t i = 0; i < sessions.size(); ++i) {
    EXPECT_TRUE(sessions[i].expired()) << i;
    EXPECT_TRUE(signalings[i].expired()) << i;
  }
}

// A viewer that asks and never answers keeps the machine from a newer request only for the
// proof's grace: then it is refused for the key, told so, and the newer request is served.
TEST_F(ProvingTest, ASessionThatHasntProvedTheKeyGivesWayAfterItsGrace) {
  start_ = Start::AdmitAndOffer;
  Route(Request("ses_a"));
  const auto holder = session_;
  clock_->Advance(RelaySessions::kProofGrace - 1s);
  Route(Request("ses_b"));
  EXPECT_EQ(Sent().back(), R"({"type":"declined","session":"ses_b","reason":"busy"})");
  EXPECT_FALSE(holder->End());

  clock_->Advance(1s);
  Route(Request("ses_c"));
  EXPECT_EQ(holder->End(), SessionEndReason::AccessKeyRefused);
  const std::vector<std::string> sent = Sent();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[sent.size() - 3],
            R"({"type":"ended","session":"ses_a","reason":"accessKeyRefused"})");
  EXPECT_EQ(sent[sent.size() - 2], R"({"type":"ready","session":"ses_c"})");
  ASSERT_NE(session_, holder);
  EXPECT_EQ(router_->Current(), session_);
  EXPECT_EQ(session_->SessionId(), "ses_c");
  EXPECT_EQ(Declines().back(),
            (support::SessionDeclined{"ses_a", "op-1", SessionDecline::AccessKeyRefused}));
  const auto lines = loggers_.log->Lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.find(
                                      "A session didn't prove this device's access key, and "
                                      "was refused: no answer proved it within 10 s of the "
                                      "request, and another request came.") != std::string::npos;
                         }),
            lines.end());

  // A session whose time runs out unproved is refused too.
  EXPECT_FALSE(signaling_->KeyProved());
  EXPECT_EQ(Declines().back(),
            (support::SessionDeclined{"ses_c", "op-1", SessionDecline::AccessKeyRefused}));
}

TEST_F(ProvingTest, AnOfferThatCantBeSignedIsntSent) {
  Route(Request("ses_a"));
  io_.Run([&]() -> asio::awaitable<void> {
    std::string offer = "v=0\r\n";
    co_await signaling_->OfferAsync(std::move(offer));
  });
  EXPECT_EQ(Sent().size(), 1u);  // ready only
  EXPECT_NE(loggers_.log->Lines().back().find("The offer has no single DTLS fingerprint to prove."),
            std::string::npos);
}

}  // namespace
}  // namespace trd::daemon::remote
