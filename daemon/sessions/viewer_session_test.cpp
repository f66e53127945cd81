// The viewer session over the daemon's real parts, without a viewer: declines and what they
// log, the offer reaching the signaling, the setup stage that times out on a manual clock, and
// an end that happens once whoever asks for it. The whole road with a browser and the agent is
// tests/system/viewer_session_test.cpp.
#include "daemon/sessions/viewer_session.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "base/test_wait.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::WaitUntil;

// The session's frames to the relay, as a list of words.
class RecordingSignaling final : public remote::ISessionSignaling {
 public:
  asio::awaitable<void> ReadyAsync() override {
    Add("ready");
    co_return;
  }
  asio::awaitable<void> DeclinedAsync(SessionDecline reason,
                                      std::optional<std::chrono::nanoseconds> retry) override {
    Add("declined " + std::string(MemberName(reason)) + (retry ? " retry" : ""));
    co_return;
  }
  asio::awaitable<void> OfferAsync(std::string sdp) override {
    Add(sdp.rfind("v=0", 0) == 0 ? "offer" : "offer?");
    co_return;
  }
  asio::awaitable<void> CandidateAsync(std::string, std::optional<std::string>) override {
    co_return;
  }
  asio::awaitable<void> EndedAsync(SessionEndReason reason) override {
    // Held while a test keeps the relay from hearing the end.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    while (hold_ended) {
      wait.expires_after(5ms);
      co_await wait.async_wait(asio::use_awaitable);
    }
    Add("ended " + std::string(MemberName(reason)));
  }
  bool AdmitsCertificates(const std::vector<std::string>&) override { return true; }
  bool KeyProved() override { return key_proved; }
  std::vector<std::string> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::atomic<bool> hold_ended{false};
  // What KeyProved answers: whether the viewer proved the key by the time the session ran out.
  std::atomic<bool> key_proved{true};

 private:
  void Add(std::string frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
  }
  std::mutex mutex_;
  std::vector<std::string> frames_;
};

struct SessionFixture : ::testing::Test {
  asio::thread_pool pool{3};
  std::shared_ptr<host::ManualClock> clock = std::make_shared<host::ManualClock>();
  std::shared_ptr<support::testing::RecordingAuditTrail> audit =
      std::make_shared<support::testing::RecordingAuditTrail>();
  std::shared_ptr<supervision::HelperLink> link =
      std::make_shared<supervision::HelperLink>(pool.get_executor());
  std::shared_ptr<supervision::HelperStatus> status = std::make_shared<supervision::HelperStatus>();
  std::shared_ptr<remote::ActiveSessions> registry =
      std::make_shared<remote::ActiveSessions>(clock);
  std::shared_ptr<RecordingSignaling> signaling = std::make_shared<RecordingSignaling>();
  std::mutex lines_mutex;
  std::vector<std::string> lines;
  std::atomic<int> ended{0};
  // Whether the relay had heard "ended" when the ended callback (the router's slot) ran.
  std::atomic<bool> relay_told_before_ended{false};
  supervision::HelperQueueReader reader;
  // Shared by every session, as the daemon's is.
  std::shared_ptr<host::logging::LogRateLimit> refusals =
      std::make_shared<host::logging::LogRateLimit>(host::logging::LogRateLimit::kRefusals, clock);

  std::shared_ptr<const ViewerSessionServices> Services() {
    auto s = std::make_shared<ViewerSessionServices>();
    s->executor = pool.get_executor();
    s->link = link;
    s->video = std::make_shared<VideoRelay>(link);
    s->clipboard = std::make_shared<ClipboardRelay>();
    s->input = std::make_shared<InputRelay>(link, nullptr);
    s->status = status;
    s->ctrl_alt_del = std::make_shared<CtrlAltDelSender>();
    s->secure_attention = std::make_shared<host::NoSecureAttention>();
    s->registry = registry;
    s->audit = audit;
    s->clock = clock;
    s->tunings = BitrateTunings::Uniform(BitrateTuning::Responsive());
    s->agent_version = "1.2.3.4";
    s->line_log = [this](const std::string& line) {
      std::lock_guard lock(lines_mutex);
      lines.push_back(line);
    };
    s->refusals = refusals;
    s->rtc.LocalAddresses = {"127.0.0.1"};
    s->tick = 10ms;
    return s;
  }
  void AgentConnected() {
    reader = link->Attach(7);
    status->Connected(7);
  }
  std::shared_ptr<ViewerSession> Start(AllowedOperations operations = AllowedOperations::View) {
    remote::ViewerSessionRequest request{"s-1", operations, "v-1", "Ada", std::nullopt};
    return asio::co_spawn(
               pool,
               ViewerSession::StartAsync(request, {}, Services(), signaling, [this] { OnEnded(); }),
               asio::use_future)
        .get();
  }
  // The ended callback: the router's slot freed.
  void OnEnded() {
    ++ended;
    const auto frames = signaling->Frames();
    if (!frames.empty() && frames.back().rfind("ended", 0) == 0) relay_told_before_ended = true;
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(lines_mutex);
    return std::count(lines.begin(), lines.end(), line);
  }
  ~SessionFixture() { pool.join(); }
};

TEST_F(SessionFixture, ADeclinedRequestMakesNoSessionAndIsLoggedOnlyWhenAudited) {
  // No agent: declined, recorded and logged.
  EXPECT_EQ(Start(), nullptr);
  EXPECT_EQ(signaling->Frames(), std::vector<std::string>{"declined HelperNotRunning"});
  EXPECT_EQ(Count("The session request was declined: HelperNotRunning."), 1u);
  ASSERT_EQ(audit->Events().size(), 1u);
  EXPECT_EQ(ended.load(), 0) << "no session, no ended callback";

  // A stop block: declined with its retry time; a record the trail refuses isn't logged.
  AgentConnected();
  registry->Stop(nullptr);
  audit->SetAccepting(false);
  EXPECT_EQ(Start(), nullptr);
  EXPECT_EQ(signaling->Frames().back(), "declined LocallyStopped retry");
  EXPECT_EQ(Count("The session request was declined: LocallyStopped."), 0u);
}

TEST_F(SessionFixture, AnAdmittedSessionOffersAndTimesOutInItsSetupStage) {
  AgentConnected();
  // The agent's input can't work: a session that asked for control is view only.
  status->Health({pb::HELPER_FAULT_ACCESSIBILITY_DENIED});
  auto session = Start(AllowedOperations::View | AllowedOperations::Control);
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->Operations(), AllowedOperations::View);
  EXPECT_EQ(Count("The session is view only: the helper's input can't reach the session (no "
                  "Accessibility permission)."),
            1u);
  ASSERT_TRUE(WaitUntil([&] { return signaling->Frames().size() >= 2; }));
  EXPECT_EQ(signaling->Frames()[0], "ready");
  EXPECT_EQ(signaling->Frames()[1], "offer");
  // Nobody answers: 30 s on the session's clock end it with TimedOut, once.
  clock->Advance(29s);
  EXPECT_FALSE(WaitUntil([&] { return ended.load() > 0; }, 200ms));
  clock->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  EXPECT_EQ(Count("The session ended: TimedOut."), 1u);
  EXPECT_EQ(signaling->Frames().back(), "ended TimedOut");
  // Later ends change nothing: the first reason stands.
  asio::co_spawn(pool, session->EndAsync(SessionEndReason::LocalStop, std::nullopt),
                 asio::use_future)
      .get();
  asio::co_spawn(pool, session->DisposeAsync(), asio::use_future).get();
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(Count("The session ended: LocalStop."), 0u);
  const std::vector<std::string> frames = signaling->Frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), "ended TimedOut"), 1);
  // Nothing was ever attached, so no video was asked of the agent.
  EXPECT_EQ(reader->Count(), 0u);
}

// A viewer that was offered the connection and never proved the key is refused for it when the
// time runs out, and told so; a viewer can be refused as often as it asks, so the end lines of
// refused sessions are one a minute, across sessions.
TEST_F(SessionFixture, AViewerThatNeverProvesTheKeyIsRefusedAndItsEndsAreLimited) {
  AgentConnected();
  signaling->key_proved = false;
  for (int i = 1; i <= 3; ++i) {
    if (i == 3) clock->Advance(30s);
    auto session = Start(AllowedOperations::View);
    ASSERT_NE(session, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return signaling->Frames().back() == "offer"; }));
    clock->Advance(30s);
    ASSERT_TRUE(WaitUntil([&] {
      const std::vector<std::string> frames = signaling->Frames();
      return std::count(frames.begin(), frames.end(), "ended AccessKeyRefused") == i;
    }));
    asio::co_spawn(pool, session->DisposeAsync(), asio::use_future).get();
  }
  EXPECT_EQ(Count("The session ended: AccessKeyRefused."), 1u);
  EXPECT_EQ(Count("The session ended: AccessKeyRefused. (1 more like it not written)"), 1u);
  EXPECT_EQ(Count("The session ended: TimedOut."), 0u);
  // Ended, disposed and let go of, no session stays behind.
  EXPECT_TRUE(WaitUntil([] { return ViewerSession::Alive() == 0; }));
}

// A viewer may send as many candidates as it likes: past the ones a session takes, one line a
// minute says they were refused, the next one with the count of those not written.
TEST_F(SessionFixture, RefusedCandidatesLeaveOneLineAMinute) {
  AgentConnected();
  auto session = Start(AllowedOperations::View);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return signaling->Frames().size() >= 2; }));
  const std::string candidate = "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host";
  for (int i = 0; i < remote::SessionNegotiation::kCandidateLimit + 100; ++i) {
    session->OnCandidate(candidate, std::string("0"));
  }
  EXPECT_EQ(Count("A candidate was refused."), 1u);
  // A minute on, the setup stage is over too: refused all the same.
  clock->Advance(60s);
  session->OnCandidate(candidate, std::string("0"));
  EXPECT_EQ(Count("A candidate was refused. (99 more like it not written)"), 1u);
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  asio::co_spawn(pool, session->DisposeAsync(), asio::use_future).get();
}

TEST_F(SessionFixture, TwoEndsAtOnceEndItOnce) {
  AgentConnected();
  auto session = Start(AllowedOperations::View);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return signaling->Frames().size() >= 2; }));
  // An answer the engine can't use is refused by it, and the session goes on.
  session->OnAnswer("not an sdp");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lock(lines_mutex);
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("The viewer's answer was refused by the library: ", 0) == 0;
    });
  }));
  EXPECT_THROW(session->OnCandidate("", std::nullopt), host::interop::ArgumentException);
  auto first = asio::co_spawn(pool, session->EndAsync(SessionEndReason::ViewerLeft, "a detail"),
                              asio::use_future);
  auto second = asio::co_spawn(pool, session->EndAsync(SessionEndReason::Revoked, std::nullopt),
                               asio::use_future);
  first.get();
  second.get();
  asio::co_spawn(pool, session->WaitForEndAsync(), asio::use_future).get();
  EXPECT_EQ(ended.load(), 1);
  const size_t viewer_left = Count("The session ended: ViewerLeft (a detail).");
  const size_t revoked = Count("The session ended: Revoked.");
  EXPECT_EQ(viewer_left + revoked, 1u);
  EXPECT_EQ(signaling->Frames().back(), viewer_left ? "ended ViewerLeft" : "ended Revoked");
  EXPECT_EQ(Count("The session's loops didn't stop in time."), 0u);
}

// A session that is ending already (a deadline passed, its connection closed) holds the machine
// until its close is done. The router's bye that follows completes only then, and the router's
// slot is free before the relay hears "ended": either way, the next request finds the machine
// free.
TEST_F(SessionFixture, AnEndAskedForWhileTheSessionEndsCompletesOnceTheMachineIsFree) {
  AgentConnected();
  auto session = Start(AllowedOperations::View);
  ASSERT_NE(session, nullptr);
  ASSERT_TRUE(WaitUntil([&] { return signaling->Frames().size() >= 2; }));
  signaling->hold_ended = true;
  // Let go however the case ends, so that the close can finish.
  const std::shared_ptr<void> release(nullptr, [&](void*) { signaling->hold_ended = false; });
  auto first = asio::co_spawn(pool, session->EndAsync(SessionEndReason::TimedOut, std::nullopt),
                              asio::use_future);
  ASSERT_TRUE(WaitUntil([&] { return ended.load() == 1; }));
  EXPECT_FALSE(relay_told_before_ended);
  auto bye = asio::co_spawn(
      pool, session->EndAsync(SessionEndReason::ViewerLeft, "the relay's bye"), asio::use_future);
  // While the relay hasn't been told, the close isn't over, and neither is the bye.
  EXPECT_EQ(bye.wait_for(300ms), std::future_status::timeout);
  signaling->hold_ended = false;
  first.get();
  bye.get();
  EXPECT_EQ(signaling->Frames().back(), "ended TimedOut");
  EXPECT_EQ(ended.load(), 1);
  EXPECT_EQ(Count("The session ended: ViewerLeft (the relay's bye)."), 0u);
}

}  // namespace
}  // namespace trd::daemon::sessions
