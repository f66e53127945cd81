// The relay client against the local relay over real TLS, on a manual clock: the relay's closes
// and refused upgrades with the back-off each gives, the welcome's deadline and device, the
// unheard watchdog, wakes, the removal and uninstall orders, busy, refused frames, the
// readiness report at welcome, and the runner with the status across enrollment changes.
#include "daemon/remote/relay_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <fstream>

#include "base/one_shot.h"
#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/access_proof.h"
#include "daemon/remote/testing/local_backend.h"
#include "daemon/remote/testing/recording_session.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using testing::LocalRelay;
using testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

constexpr char kDevice[] = "aa:bb:cc:dd:ee:01";
constexpr char kToken[] = "device-token-1";

// The enrollment as the client sees it: one access (or none), forgetting recorded.
class FakeEnrollment final : public IRelayEnrollment {
 public:
  asio::awaitable<std::optional<RelayAccess>> GetAccessAsync(base::CancellationToken) override {
    std::lock_guard lock(mu);
    co_return access;
  }
  int Forget(const RelayAccess& a) override {
    std::lock_guard lock(mu);
    forgotten.push_back(a.DeviceId);
    if (forget_answer == 0) access.reset();
    return forget_answer;
  }
  base::OneShot NextChange() const override { return changes.Next(); }
  void Change(std::optional<RelayAccess> a) {
    {
      std::lock_guard lock(mu);
      access = std::move(a);
    }
    changes.Fire();
  }

  std::mutex mu;
  std::optional<RelayAccess> access;
  int forget_answer = 0;
  std::vector<std::string> forgotten;
  mutable base::SignalSeries changes;
};

class RecordingUninstall final : public ISelfUninstall {
 public:
  Started Start() override {
    ++started;
    return {"/var/log/uninstall.log", 4242};
  }
  std::atomic<int> started{0};
};

using AdmittedSession = testing::RecordingSession;

class RelayClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRD_REQUIRE_TEST_AUTHORITY();
    relay_ = std::make_unique<LocalRelay>(LocalRelay::Options{
        .backend_state = {}, .heartbeat_seconds = Heartbeat(), .cert_folder = {}});
    relay_->AddDevice(kDevice, kToken);
    enrollment_->access = Access();
  }
  // The relay's heartbeat; the client gives up after three of them in which nothing was heard.
  virtual int Heartbeat() const { return 1; }
  void TearDown() override {
    if (run_.valid()) {
      stop_.Cancel();
      EXPECT_EQ(run_.wait_for(20s), std::future_status::ready);
    }
  }

  RelayAccess Access() const {
    RelayAccess access;
    access.Relay = boost::urls::url(*boost::urls::parse_absolute_uri(relay_->Address()));
    access.Credential = std::make_shared<const BearerCredential>(kToken);
    access.DeviceId = kDevice;
    return access;
  }

  std::shared_ptr<RelayClient> MakeClient() {
    RelayClient::Parts parts;
    parts.enrollment = enrollment_;
    parts.transport = transport_;
    parts.starter =
        [this](ViewerSessionRequest request, std::vector<sessions::RtcIceServer>,
               std::shared_ptr<ISessionSignaling> signaling,
               std::function<void()> ended) -> asio::awaitable<std::shared_ptr<IViewerSession>> {
      co_await signaling->ReadyAsync();
      auto session = std::make_shared<AdmittedSession>(request.SessionId, signaling, ended);
      session_ = session;
      co_return session;
    };
    parts.audit = audit_;
    parts.clock = clock_;
    parts.log = relay_log_;
    // Every wait is five eighths of its base (and an asked wait nine eighths of it).
    parts.backoff = std::make_shared<RelayBackoff>([] { return 0.25; });
    parts.uninstaller = uninstall_;
    parts.helper = helper_;
    parts.wake = wake_;
    parts.welcomes = welcomes_;
    return std::make_shared<RelayClient>(std::move(parts));
  }

  void Run() {
    client_ = MakeClient();
    run_ = io_.Start([c = client_, t = stop_.Token()]() { return c->RunAsync(t); });
  }

  // Waits until the client waits for `delay` on the clock, then lets it pass.
  bool WaitsAndPasses(std::chrono::nanoseconds delay) {
    if (!WaitUntil([&] { return clock_->HasPendingDelay(delay); })) return false;
    clock_->Advance(delay);
    return true;
  }
  bool Upgrades(size_t n) {
    return WaitUntil([&] { return relay_->Upgrades().size() >= n; });
  }
  bool Welcomed(size_t n) { return log_->WaitFor(301, n); }
  // The frames the device sent that hold `text`.
  size_t SentWith(const std::string& text) {
    const auto frames = relay_->Frames();
    return std::count_if(frames.begin(), frames.end(),
                         [&](const std::string& f) { return f.find(text) != std::string::npos; });
  }
  size_t Count(int id) {
    const auto ids = log_->Ids();
    return std::count(ids.begin(), ids.end(), id);
  }
  std::string LastLine(int id) {
    const auto ids = log_->Ids();
    const auto lines = log_->Lines();
    for (size_t i = ids.size(); i-- > 0;) {
      if (ids[i] == id) return lines[i];
    }
    return {};
  }

  base::testing::IoThreads io_{3};
  host::testing::MemoryLoggers loggers_;
  host::testing::MemoryLog* log_ = loggers_.log.get();
  std::unique_ptr<LocalRelay> relay_;
  std::shared_ptr<host::ManualClock> clock_ = std::make_shared<host::ManualClock>();
  std::shared_ptr<RelayTransport> transport_ =
      std::make_shared<RelayTransport>(host::AgentVersion(1, 2, 3, 4), 1, clock_);
  std::shared_ptr<FakeEnrollment> enrollment_ = std::make_shared<FakeEnrollment>();
  std::shared_ptr<support::testing::RecordingAuditTrail> audit_ =
      std::make_shared<support::testing::RecordingAuditTrail>();
  std::shared_ptr<IRelayLog> relay_log_ =
      std::make_shared<RelayLog>(loggers_.Logger(host::logging::RelayLogEvents::kCategory));
  std::shared_ptr<RecordingUninstall> uninstall_ = std::make_shared<RecordingUninstall>();
  std::shared_ptr<supervision::HelperStatus> helper_;
  std::shared_ptr<SystemResume> wake_ = std::make_shared<SystemResume>();
  std::shared_ptr<RelayWelcomes> welcomes_ = std::make_shared<RelayWelcomes>();
  base::CancellationSource stop_;
  std::shared_ptr<RelayClient> client_;
  std::future<void> run_;

  std::shared_ptr<AdmittedSession> session_;
};

TEST_F(RelayClientTest, TheRelaysClosesBackOffAndARemovalForgetsTheCredential) {
  Run();
  ASSERT_TRUE(Welcomed(1));
  EXPECT_EQ(client_->State(), RelayClientState::Connected);
  EXPECT_NE(relay_->Upgrades()[0].find(R"("bearer":"valid")"), std::string::npos);

  // A newer connection of the device: logged, and backed off like a failure (the first attempt's
  // base is 1 s).
  relay_->Command(R"({"op":"close","code":4409})");
  ASSERT_TRUE(log_->WaitFor(304));
  ASSERT_TRUE(WaitsAndPasses(625ms));
  ASSERT_TRUE(Welcomed(2));
  // A close without a code, and one with a code the contract doesn't name: failures, the base
  // doubling (2 s, then 4 s), since no connection stayed welcomed a minute.
  relay_->Command(R"({"op":"close"})");
  ASSERT_TRUE(WaitsAndPasses(1250ms));
  ASSERT_TRUE(Welcomed(3));
  relay_->Command(R"({"op":"close","code":4000})");
  ASSERT_TRUE(WaitsAndPasses(2500ms));
  ASSERT_TRUE(Welcomed(4));
  EXPECT_EQ(Count(304), 1u);

  // 4410: the device was removed; the kept credential is deleted and the client stops.
  relay_->Command(R"({"op":"close","code":4410})");
  ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
  run_.get();
  EXPECT_EQ(client_->State(), RelayClientState::Forgotten);
  EXPECT_EQ(enrollment_->forgotten, std::vector<std::string>{kDevice});
  EXPECT_EQ(Count(308), 1u);
  EXPECT_EQ(uninstall_->started, 0);
  EXPECT_EQ(relay_->Upgrades().size(), 4u);
}

TEST_F(RelayClientTest, RefusedUpgradesWaitAsTheyAskAndAWakeCutsOnlyTheClientsOwnWait) {
  relay_->Plan(R"([{"status":401},{"status":429,"retryAfter":"120"},{"status":503}])");
  Run();
  // 401: the credential is kept and tried again after half an hour to an hour.
  ASSERT_TRUE(log_->WaitFor(303));
  EXPECT_NE(
      LastLine(303).find("The relay refused the device's credential: The relay refused the "
                         "connection: HTTP 401. It is kept, and tried again within the hour."),
      std::string::npos)
      << LastLine(303);
  ASSERT_TRUE(WaitUntil([&] { return clock_->HasPendingDelay(37min + 30s); }));
  EXPECT_EQ(client_->State(), RelayClientState::CredentialRefused);
  // A wake ends that wait at once.
  wake_->Notify();
  ASSERT_TRUE(log_->WaitFor(323));
  ASSERT_TRUE(Upgrades(2));
  // 429 with Retry-After 120: at least 120 s (135 s here), and a wake doesn't cut it short.
  ASSERT_TRUE(WaitUntil([&] { return clock_->HasPendingDelay(135s); }));
  EXPECT_EQ(client_->State(), RelayClientState::Waiting);
  wake_->Notify();
  clock_->Advance(134s);
  clock_->Advance(1s);
  ASSERT_TRUE(Upgrades(3));
  // Had the wake ended the wait, it would have been logged before the third upgrade.
  EXPECT_EQ(Count(323), 1u);
  // 503 without a wait: the count went on from the wake's reset (the second attempt's 2 s).
  ASSERT_TRUE(WaitsAndPasses(1250ms));
  ASSERT_TRUE(Welcomed(1));
  EXPECT_EQ(Count(302), 2u);
}

TEST_F(RelayClientTest, AWelcomeLateOrForAnotherDeviceFailsTheRound) {
  relay_->Plan(
      R"([{"welcome":false},{"welcome":{"type":"welcome","deviceId":"aa:bb:cc:dd:ee:02","heartbeatSeconds":1}}])");
  Run();
  ASSERT_TRUE(Upgrades(1));
  // The keep-alive, the welcome's deadline and the receive's unheard limit, all of 30 s. A frame
  // heard at 29 s keeps the unheard limit from ending with the deadline.
  ASSERT_TRUE(WaitUntil([&] { return clock_->PendingDelays() >= 3; }));
  clock_->Advance(29s);
  relay_->Command(R"({"op":"send","frame":{"type":"answer"}})");
  ASSERT_TRUE(log_->WaitFor(307));
  clock_->Advance(1s);
  ASSERT_TRUE(log_->WaitFor(302));
  EXPECT_NE(LastLine(302).find("The relay connection failed: the relay didn't say welcome within "
                               "30 s."),
            std::string::npos)
      << LastLine(302);
  ASSERT_TRUE(WaitsAndPasses(625ms));
  ASSERT_TRUE(log_->WaitFor(302, 2));
  EXPECT_NE(LastLine(302).find("the relay's welcome named another device."), std::string::npos);
  EXPECT_EQ(Count(301), 0u);
  // Neither round counted as connected: the next wait is the second attempt's.
  ASSERT_TRUE(WaitsAndPasses(1250ms));
  ASSERT_TRUE(Welcomed(1));
  EXPECT_TRUE(enrollment_->forgotten.empty());
}

TEST_F(RelayClientTest, ASilentRelayIsLeftAndAWakeReconnectsAtOnce) {
  Run();
  ASSERT_TRUE(Welcomed(1));
  // Heartbeat 1 s: 3 s in which nothing arrives end the connection.
  // The receive after the welcome waits at most 3 s for anything to be heard.
  ASSERT_TRUE(WaitUntil([&] { return clock_->HasPendingDelay(3s); }));
  relay_->Command(R"({"op":"silent"})");
  clock_->Advance(3500ms);
  ASSERT_TRUE(log_->WaitFor(302));
  EXPECT_NE(LastLine(302).find("The relay connection failed:"), std::string::npos);
  ASSERT_TRUE(WaitsAndPasses(625ms));
  ASSERT_TRUE(Welcomed(2));

  // A wake while connected ends the connection and its session, and reconnects at once.
  relay_->Command(R"({"op":"request","ops":["view"]})");
  ASSERT_TRUE(WaitUntil([&] { return SentWith("\"type\":\"ready\"") == 1; }));
  wake_->Notify();
  ASSERT_TRUE(log_->WaitFor(323));
  ASSERT_TRUE(Welcomed(3));
  EXPECT_EQ(session_->End(), SessionEndReason::RelayDisconnected);
}

// The relay sends as fast as it likes: refused frames and frames for another session leave one
// line of a kind a minute, the next one with the count of those not written.
TEST_F(RelayClientTest, RefusedAndStrayFramesLeaveOneLineOfAKindAMinute) {
  auto log_clock = std::make_shared<host::ManualClock>();
  relay_log_ = std::make_shared<RelayLog>(loggers_.Logger(host::logging::RelayLogEvents::kCategory),
                                          log_clock);
  Run();
  ASSERT_TRUE(Welcomed(1));
  const std::string stray =
      R"({"op":"send","frame":{"type":"candidate","session":"ses_other","candidate":"c","mid":"0"}})";
  // A refused request that names a session is declined: once that is sent, every frame before
  // it was handled.
  auto handled = [&](size_t n) {
    relay_->Command(
        R"({"op":"send","frame":{"type":"request","session":"ses_mark","ops":["fly"],"viewer":{"id":"v"}}})");
    return WaitUntil([&] {
      return SentWith(R"({"type":"declined","session":"ses_mark","reason":"notReady"})") == n;
    });
  };
  for (int i = 0; i < 20; ++i) {
    relay_->Command(R"({"op":"sendText","text":"{"})");
    relay_->Command(stray);
  }
  ASSERT_TRUE(handled(1));
  EXPECT_EQ(Count(307), 2u);  // the first malformed one, the first refused request
  EXPECT_EQ(Count(314), 1u);
  log_clock->Advance(60s);
  relay_->Command(R"({"op":"sendText","text":"{"})");
  relay_->Command(stray);
  ASSERT_TRUE(handled(2));
  ASSERT_EQ(Count(307), 4u);
  EXPECT_EQ(Count(314), 2u);
  const std::vector<std::string> refused = log_->LinesOf(307);
  EXPECT_NE(refused[2].find("A frame from the relay was refused: not JSON, or a property twice. "
                            "(19 more like it not written)"),
            std::string::npos)
      << refused[2];
  EXPECT_NE(refused[3].find("refused: request: an operation the contract doesn't name."),
            std::string::npos)
      << refused[3];
  EXPECT_NE(LastLine(314).find("A relay candidate for a session that isn't the running one was "
                               "dropped. (19 more like it not written)"),
            std::string::npos)
      << LastLine(314);
}

TEST_F(RelayClientTest, SessionFramesGoToTheRouterAndASecondViewerIsBusy) {
  Run();
  ASSERT_TRUE(Welcomed(1));
  relay_->Command(R"({"op":"request","ops":["view","control"],"session":"ses_first"})");
  ASSERT_TRUE(
      WaitUntil([&] { return SentWith(R"({"type":"ready","session":"ses_first"})") == 1; }));
  relay_->Command(R"({"op":"request","ops":["view"],"session":"ses_second"})");
  ASSERT_TRUE(WaitUntil([&] {
    return SentWith(R"({"type":"declined","session":"ses_second","reason":"busy"})") == 1;
  }));
  // A request the contract refuses is declined not ready when it names a valid session; one of
  // an unknown type is dropped without a word.
  relay_->Command(
      R"({"op":"send","frame":{"type":"request","session":"ses_third","ops":["fly"],"viewer":{"id":"v"}}})");
  relay_->Command(R"({"op":"send","frame":{"type":"weather","session":"ses_x"}})");
  ASSERT_TRUE(WaitUntil([&] {
    return SentWith(R"({"type":"declined","session":"ses_third","reason":"notReady"})") == 1;
  }));
  EXPECT_EQ(Count(307), 1u);
  EXPECT_EQ(session_->End(), std::nullopt);

  // The relay's disconnect order ends the session as revoked and forgets the credential.
  relay_->Command(R"({"op":"disconnect"})");
  ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(session_->End(), SessionEndReason::Revoked);
  EXPECT_EQ(Count(308), 1u);
}

TEST_F(RelayClientTest, UninstallStartsOnlyWhenTheCredentialWasDeleted) {
  Run();
  ASSERT_TRUE(Welcomed(1));
  relay_->Command(R"({"op":"uninstall"})");
  ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(uninstall_->started, 1);
  EXPECT_NE(LastLine(317).find("its output in /var/log/uninstall.log"), std::string::npos);

  // A newer enrollment's credential is kept: nothing is deleted, nothing started.
  enrollment_->forget_answer = 1;
  enrollment_->access = Access();
  stop_ = base::CancellationSource();
  Run();
  ASSERT_TRUE(Welcomed(2));
  relay_->Command(R"({"op":"uninstall"})");
  ASSERT_EQ(run_.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(uninstall_->started, 1);
  EXPECT_EQ(Count(309), 1u);
  EXPECT_NE(LastLine(319).find("a newer enrollment's credential is kept"), std::string::npos);
}

// A heartbeat long enough that the clock's jumps don't end the connection as unheard.
class RelayClientReadinessTest : public RelayClientTest {
 protected:
  int Heartbeat() const override { return 20; }
};

TEST_F(RelayClientReadinessTest, ReadinessIsToldOnceTheAgentHadTimeToSettle) {
  helper_ = std::make_shared<supervision::HelperStatus>();
  Run();
  ASSERT_TRUE(Welcomed(1));
  // No agent: nothing for 5 s, then Unknown.
  ASSERT_TRUE(WaitsAndPasses(5s));
  ASSERT_TRUE(WaitUntil([&] { return SentWith(R"({"type":"status","state":"unknown"})") == 1; }));
  EXPECT_TRUE(log_->WaitFor(321));
  EXPECT_EQ(SentWith("\"type\":\"status\""), 1u);
}

TEST_F(RelayClientTest, TheRunnerFollowsTheEnrollmentAndTheStatusTheClient) {
  RelayStatus status(true);
  enrollment_->access.reset();
  std::vector<std::shared_ptr<RelayClient>> clients;
  std::mutex mu;
  auto runner = io_.Start(RelayRunner::RunAsync(
      [&] {
        std::lock_guard lock(mu);
        clients.push_back(MakeClient());
        return clients.back();
      },
      [this] { return enrollment_->NextChange(); },
      [&](std::shared_ptr<RelayClient> c) { status.Track(std::move(c)); }, stop_.Token()));
  // The runner holds this test's locals: it ends before they do, whatever the test's outcome.
  struct Ends {
    base::CancellationSource& stop;
    std::future<void>& runner;
    ~Ends() {
      stop.Cancel();
      if (runner.valid()) runner.wait_for(20s);
    }
  } ends{stop_, runner};
  const auto connected = [&] {
    tovanremotedesktop::ipc::v1::StatusResponse response;
    status.WriteTo(&response);
    EXPECT_TRUE(response.relay_expected());
    return response.relay_connected();
  };
  // Not enrolled: the client stops in NoAccess and the next one runs at the next change.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mu);
    return clients.size() == 1 && clients[0]->State() == RelayClientState::NoAccess;
  }));
  EXPECT_FALSE(connected());
  enrollment_->Change(Access());
  ASSERT_TRUE(Welcomed(1));
  EXPECT_TRUE(WaitUntil(connected));
  // A change while connected ends the session as removed and connects anew at once.
  relay_->Command(R"({"op":"request","ops":["view"]})");
  ASSERT_TRUE(WaitUntil([&] { return session_ != nullptr; }));
  enrollment_->Change(Access());
  ASSERT_TRUE(Welcomed(2));
  EXPECT_EQ(session_->End(), SessionEndReason::Removed);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(clients.size(), 3u);
  }
  EXPECT_EQ(Count(306), 0u);
  stop_.Cancel();
  ASSERT_EQ(runner.wait_for(20s), std::future_status::ready);
  EXPECT_THROW(runner.get(), std::exception);
  EXPECT_THROW(status.WriteTo(nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace trd::daemon::remote

namespace trd::daemon::remote {
namespace {

std::string SdpWith(const std::string& print) {
  return "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=fingerprint:sha-256 " + print +
         "\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:0\r\n";
}

std::string Json(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"' || c == '\\')
      out += std::string("\\") + c;
    else
      out += c;
  }
  return out + "\"";
}

// The viewer page's proof (written apart, on WebCrypto) and the daemon's prove each other: the
// page checks the daemon's signed offer and signs its answer, which the daemon verifies; a
// wrong key is refused on both sides.
TEST(ViewerPageProofTest, ThePagesProofAndTheDaemonsAgree) {
  if (!testing::RunCommand({"node", "--version"})) GTEST_SKIP() << "no node";
  const std::vector<uint8_t> key(16, 0x3C);
  const SessionKey session_key = AccessKey::Derive(key, kDevice);
  const std::string agent =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89";
  const std::string viewer =
      "10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:DC:FE:10:32:54:76:98:BA:"
      "DC:FE";
  const SignedOffer offer =
      AccessProof::SignOffer(&session_key, "ses_proof1",
                             AllowedOperations::View | AllowedOperations::Control, SdpWith(agent));
  host::testing::TempDir dir;
  const auto check = [&](const std::string& typed) {
    const std::string request = dir / "request.json";
    std::ofstream(request) << "{\"labels\":"
                           << Json(testing::SourceFolder() +
                                   "/daemon/remote/access_key_labels.json")
                           << ",\"key\":" << Json(typed) << ",\"deviceId\":" << Json(kDevice)
                           << ",\"sessionId\":\"ses_proof1\",\"ops\":[\"view\",\"control\"],"
                           << "\"offer\":" << Json(offer.Sdp)
                           << ",\"answer\":" << Json(SdpWith(viewer)) << "}";
    const auto out = testing::RunCommand(
        {"node", testing::SourceFolder() + "/tools/relay/proof_check.mjs", request});
    EXPECT_TRUE(out.has_value());
    return boost::json::parse(out.value_or("{}")).as_object();
  };

  // Typed as a person may: lower case, spaces, O for 0.
  std::string typed = AccessKey::Format(key);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto good = check(typed);
  ASSERT_TRUE(good.at("keyValid").as_bool());
  ASSERT_TRUE(good.at("offer").as_object().at("ok").as_bool());
  const std::string answer(good.at("answer").as_string());
  const AnswerCheck verified = AccessProof::VerifyAnswer(&session_key, &offer.Proof, answer);
  EXPECT_TRUE(verified.IsVerified()) << verified.Problem.value_or("");
  EXPECT_EQ(verified.Sdp, SdpWith(viewer));

  // Another key: the page refuses the offer as proving another key.
  const auto other = check(AccessKey::Format(std::vector<uint8_t>(16, 0x3D)));
  EXPECT_FALSE(other.at("offer").as_object().at("ok").as_bool());
  EXPECT_EQ(other.at("offer").as_object().at("problem").as_string(),
            "the offer proves another access key");
  // A typing slip breaks the check symbols.
  std::string slip = AccessKey::Format(key);
  slip[0] = slip[0] == '0' ? '1' : '0';
  EXPECT_FALSE(check(slip).at("keyValid").as_bool());
}

}  // namespace
}  // namespace trd::daemon::remote
