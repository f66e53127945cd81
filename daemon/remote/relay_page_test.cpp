// The operator's page (tools/relay/page) in headless Chromium, against the local relay and the
// daemon's relay client over real TLS: the machine listed, the access key asked for and proven
// with the page's WebCrypto against the daemon's proof, a wrong key told as such, and the
// session's end and a decline shown with their reasons, the decline's wait counting down and,
// once over, saying so.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>

#include "base/one_shot.h"
#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/relay_client.h"
#include "daemon/remote/testing/local_backend.h"
#include "daemon/remote/testing/recording_session.h"
#include "daemon/sessions/test_viewer_driver.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using testing::LocalRelay;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new testing::TestAuthorityEnvironment);

constexpr char kDevice[] = "aa:bb:cc:dd:ee:01";
constexpr char kToken[] = "device-token-1";

// An offer the browser takes: one data channel section, nothing to connect to.
constexpr char kOffer[] =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:"
    "89\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab12\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=setup:actpass\r\na=mid:0\r\n"
    "a=sctp-port:5000\r\n";

using RecordedSession = testing::RecordingSession;

class FixedEnrollment final : public IRelayEnrollment {
 public:
  explicit FixedEnrollment(RelayAccess access) : access_(std::move(access)) {}
  asio::awaitable<std::optional<RelayAccess>> GetAccessAsync(base::CancellationToken) override {
    co_return access_;
  }
  int Forget(const RelayAccess&) override { return 1; }
  base::OneShot NextChange() const override { return {}; }

 private:
  RelayAccess access_;
};

TEST(OperatorPageTest, AsksForTheKeyProvesItAndShowsTheEnds) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalRelay relay(
      LocalRelay::Options{.backend_state = {}, .heartbeat_seconds = 20, .cert_folder = {}});
  relay.AddDevice(kDevice, kToken, true);
  const std::vector<uint8_t> key(16, 0x47);
  RelayAccess access;
  access.Relay = boost::urls::url(*boost::urls::parse_absolute_uri(relay.Address()));
  access.Credential = std::make_shared<const BearerCredential>(kToken);
  access.DeviceId = kDevice;
  access.AccessKey = AccessKey::Derive(key, kDevice);

  // Each request is admitted and offered, or declined as locally stopped once `declining`.
  std::atomic<bool> declining{false};
  std::atomic<std::chrono::milliseconds> retry_after{90200ms};
  std::mutex mu;
  std::shared_ptr<RecordedSession> session;
  RelayClient::Parts parts;
  parts.enrollment = std::make_shared<FixedEnrollment>(access);
  parts.clock = host::SystemClock::Instance();
  parts.transport =
      std::make_shared<RelayTransport>(host::AgentVersion(1, 2, 3, 4), 1, parts.clock);
  parts.starter =
      [&](ViewerSessionRequest request, std::vector<sessions::RtcIceServer>,
          std::shared_ptr<ISessionSignaling> signaling,
          std::function<void()> ended) -> asio::awaitable<std::shared_ptr<IViewerSession>> {
    if (declining) {
      std::optional<std::chrono::nanoseconds> retry = retry_after.load();
      co_await signaling->DeclinedAsync(SessionDecline::LocallyStopped, std::move(retry));
      co_return nullptr;
    }
    co_await signaling->ReadyAsync();
    auto s = std::make_shared<RecordedSession>(request.SessionId, signaling, ended);
    {
      std::lock_guard lock(mu);
      session = s;
    }
    std::string offer = kOffer;
    co_await signaling->OfferAsync(std::move(offer));
    co_return s;
  };
  parts.audit = std::make_shared<support::testing::RecordingAuditTrail>();
  host::testing::MemoryLoggers loggers;
  parts.log = std::make_shared<RelayLog>(loggers.Logger(host::logging::RelayLogEvents::kCategory));
  auto client = std::make_shared<RelayClient>(std::move(parts));
  base::testing::IoThreads io(2);
  base::CancellationSource stop;
  auto run = io.Start([client, t = stop.Token()] { return client->RunAsync(t); });
  // The last session holds the relay connection through its signalling: it goes before the
  // loop its connection runs on.
  struct Ends {
    base::CancellationSource& stop;
    std::future<void>& run;
    std::mutex& mu;
    std::shared_ptr<RecordedSession>& session;
    ~Ends() {
      stop.Cancel();
      run.wait_for(20s);
      std::lock_guard lock(mu);
      session.reset();
    }
  } ends{stop, run, mu, session};
  ASSERT_TRUE(loggers.log->WaitFor(301));

  sessions::testing::TestViewerDriver page;
  std::string unavailable;
  if (!page.Start(&unavailable, "http://127.0.0.1:" + std::to_string(relay.ViewerPort()) + "/")) {
    GTEST_SKIP() << unavailable;
  }
  const auto state = [&] { return page.Request({{"op", "state"}}).as_object(); };
  const auto request = [&](json::object r) { page.Request(std::move(r)); };
  const std::string connect = std::string("button[data-device-id=\"") + kDevice + "\"]";
  const auto current = [&] {
    std::lock_guard lock(mu);
    return session;
  };

  // The machine is listed as connected and needing a key.
  ASSERT_TRUE(WaitUntil([&] {
    const json::object now = state();
    const json::array& machines = now.at("machines").as_array();
    return machines.size() == 1 && machines[0].at("connected").as_bool() &&
           machines[0].at("accessKeyRequired").as_bool();
  })) << json::serialize(state());
  // Something that isn't a key is refused on the page.
  request({{"op", "click"}, {"selector", connect}});
  request({{"op", "fill"}, {"selector", "#access-key"}, {"text", "not a key"}});
  request({{"op", "click"}, {"selector", "#key-form button[type=submit]"}});
  const auto problem = [&] {
    return json::value_to<std::string>(
        page.Request({{"op", "text"}, {"selector", "#key-problem"}}));
  };
  ASSERT_TRUE(WaitUntil([&] { return problem().find("isn't an access key") != std::string::npos; }))
      << problem();
  // A key with one symbol mistyped has the form of a key: the page says its check fails.
  std::string typo = AccessKey::Format(key);
  for (const char c : std::string("0123456789ABCDEFGHJKMNPQRSTVWXYZ")) {
    typo[6] = c;
    if (!AccessKey::Parse(typo)) break;
  }
  ASSERT_FALSE(AccessKey::Parse(typo));
  request({{"op", "fill"}, {"selector", "#access-key"}, {"text", typo}});
  request({{"op", "click"}, {"selector", "#key-form button[type=submit]"}});
  ASSERT_TRUE(WaitUntil([&] { return problem().find("check symbols") != std::string::npos; }))
      << problem();
  // The key as a person types it: the page proves it in its answer, the daemon checks that proof
  // and hands the session the answer without it.
  std::string typed = AccessKey::Format(key);
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  request({{"op", "fill"}, {"selector", "#access-key"}, {"text", typed}});
  request({{"op", "click"}, {"selector", "#key-form button[type=submit]"}});
  ASSERT_TRUE(WaitUntil([&] { return current() && !current()->Answers().empty(); }))
      << json::serialize(state());
  const std::string answer = current()->Answers()[0];
  EXPECT_EQ(answer.find("a=x-qk-access:"), std::string::npos);
  EXPECT_NE(answer.find("a=fingerprint:sha-256 "), std::string::npos);
  EXPECT_EQ(current()->End(), std::nullopt);
  // A local Stop ends it; the page tells why.
  io.Run([&]() -> asio::awaitable<void> {
    std::optional<std::string> no_detail;
    co_await current()->EndAsync(SessionEndReason::LocalStop, std::move(no_detail));
  });
  ASSERT_TRUE(WaitUntil([&] { return state().at("endReason") == "localStop"; }));

  // Another key: the page tells the operator, and leaves.
  {
    std::lock_guard lock(mu);
    session.reset();
  }
  request({{"op", "click"}, {"selector", connect}});
  request({{"op", "fill"},
           {"selector", "#access-key"},
           {"text", AccessKey::Format(std::vector<uint8_t>(16, 0x48))}});
  request({{"op", "click"}, {"selector", "#key-form button[type=submit]"}});
  ASSERT_TRUE(WaitUntil([&] { return state().at("endReason") == "wrongKey"; }));
  ASSERT_TRUE(
      WaitUntil([&] { return current() && current()->End() == SessionEndReason::ViewerLeft; }));
  EXPECT_TRUE(current()->Answers().empty());

  // A machine stopped locally declines with the time left, which the page shows.
  declining = true;
  request({{"op", "click"}, {"selector", connect}});
  request({{"op", "fill"}, {"selector", "#access-key"}, {"text", typed}});
  request({{"op", "click"}, {"selector", "#key-form button[type=submit]"}});
  ASSERT_TRUE(WaitUntil([&] { return state().at("endReason") == "blocked"; }));
  EXPECT_EQ(state().at("retryAfter"), 91);
  const auto end_text = [&] { return json::value_to<std::string>(state().at("endText")); };
  EXPECT_NE(end_text().find("Try again in 1 min "), std::string::npos) << end_text();
  // A short wait counts down and is left out once over.
  retry_after = 5500ms;
  request({{"op", "click"}, {"selector", connect}});
  request({{"op", "fill"}, {"selector", "#access-key"}, {"text", typed}});
  request({{"op", "click"}, {"selector", "#key-form button[type=submit]"}});
  ASSERT_TRUE(WaitUntil([&] { return state().at("retryAfter") == 6; })) << end_text();
  // Read in one go with the wait left: Connect again stays away while the wait counts down.
  const auto again_shown = [&](const char* when) {
    return page.Request({{"op", "evaluate"},
                         {"script", std::string("(() => { const left = window.trdViewer.waitLeft;"
                                                " return ") +
                                        when +
                                        " ? !document.getElementById('connect-again').hidden"
                                        " : null; })()"}});
  };
  json::value during;
  ASSERT_TRUE(WaitUntil([&] { return !(during = again_shown("left > 0")).is_null(); }));
  EXPECT_EQ(during, false) << "Connect again while the wait counts down";
  // Once over, the line says the machine can be asked again, and Connect again is there.
  EXPECT_TRUE(WaitUntil([&] {
    return end_text() ==
           "The person at the machine stopped remote sessions earlier. You can connect again now.";
  })) << end_text();
  EXPECT_EQ(again_shown("left === 0"), true);
  page.Stop();
}

}  // namespace
}  // namespace trd::daemon::remote
