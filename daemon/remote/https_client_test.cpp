#include "daemon/remote/https_client.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include <boost/url/parse.hpp>

#include "base/test_support.h"
#include "daemon/remote/testing/local_backend.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using testing::LocalBackend;
using testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

struct Exchanged {
  int status = 0;
  std::string body;
  std::string failure;  // the HttpsFailure's text, empty when none
  bool cancelled = false;
  std::vector<std::string> retry_after;
};

// One exchange: POST `body` to `path` of `base`, reading at most `cap` body bytes.
Exchanged Exchange(const std::string& base, const std::string& path, std::string body,
                   std::chrono::milliseconds limit = std::chrono::seconds(10),
                   std::size_t cap = 65537, base::CancellationToken cancel = {}) {
  base::testing::IoThreads io;
  return io.Run([&]() -> asio::awaitable<Exchanged> {
    Exchanged e;
    HttpsClient client("TovanRemoteDesktop/1.2.3.4 (macOS; arm64)", limit);
    const std::string address = base + path;
    auto url = boost::urls::parse_absolute_uri(address);
    HttpsRequest request;
    request.method = http::verb::post;
    request.endpoint = *url;
    request.content_type = "application/json";
    request.body = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
    try {
      HttpsAnswer answer = co_await client.SendAsync(request, cancel);
      e.status = answer.Status();
      e.retry_after = answer.HeaderValues("retry-after");
      std::vector<uint8_t> buffer(cap);
      const std::size_t n = co_await answer.ReadBodyAsync(buffer);
      e.body.assign(reinterpret_cast<const char*>(buffer.data()), n);
    } catch (const HttpsFailure& f) {
      e.failure = f.what();
    } catch (const std::exception& x) {
      if (!base::IsCancellation(x)) throw;
      e.cancelled = true;
    }
    co_return e;
  });
}

TEST(HttpsClient, ExchangesWithAServerOfTheTrustedAuthority) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  backend.Plan("v1/agent/audit", R"([{"status":503,"retryAfter":"120","body":"later"}])");
  Exchanged e = Exchange(backend.BaseAddress(), "v1/agent/audit", "{}");
  EXPECT_EQ(e.failure, "");
  EXPECT_EQ(e.status, 503);
  EXPECT_EQ(e.body, "later");
  EXPECT_EQ(e.retry_after, std::vector<std::string>{"120"});
  const auto received = backend.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find(R"x("userAgent":"TovanRemoteDesktop/1.2.3.4 (macOS; arm64)")x"),
            std::string::npos);
  EXPECT_NE(received[0].find(R"("contentType":"application/json")"), std::string::npos);
}

TEST(HttpsClient, ReadsTheBodyOnlyUpToTheCallersBuffer) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  backend.Plan("v1/agent/register", R"([{"status":400,"body":"{}","padTo":70000},
                                        {"status":400,"body":"{}","padTo":65537}])");
  EXPECT_EQ(Exchange(backend.BaseAddress(), "v1/agent/register", "{}").body.size(), 65537u);
  EXPECT_EQ(
      Exchange(backend.BaseAddress(), "v1/agent/register", "{}", std::chrono::seconds(10), 70000)
          .body.size(),
      65537u);
}

TEST(HttpsClient, RefusesAServerOfAnotherNameOrAuthority) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend::Options wrong_name;
  wrong_name.cert_stem = "wrongname";
  LocalBackend::Options untrusted;
  untrusted.cert_folder = TestAuthorityEnvironment::Untrusted();
  LocalBackend other_name(wrong_name);
  LocalBackend other_authority(untrusted);
  EXPECT_EQ(Exchange(other_name.BaseAddress(), "v1/agent/audit", "{}").failure,
            "SecureConnectionError");
  EXPECT_EQ(Exchange(other_authority.BaseAddress(), "v1/agent/audit", "{}").failure,
            "SecureConnectionError");
  // Neither request reached the server.
  EXPECT_TRUE(other_name.Received().empty());
  EXPECT_TRUE(other_authority.Received().empty());
  // The name is checked as well as the address: "localhost" is in the server certificate.
  LocalBackend backend;
  const std::string by_name = "https://localhost:" + std::to_string(backend.Port()) + "/";
  EXPECT_EQ(Exchange(by_name, "v1/agent/audit", "{}").status, 401);
}

TEST(HttpsClient, TimeLimitCoversTheWholeExchange) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  backend.Plan("v1/agent/audit", R"([{"stall":true},{"status":200,"body":"x","delayMs":5000}])");
  EXPECT_EQ(Exchange(backend.BaseAddress(), "v1/agent/audit", "{}", std::chrono::milliseconds(500))
                .failure,
            "no answer within 0.5 s");
  EXPECT_EQ(Exchange(backend.BaseAddress(), "v1/agent/audit", "{}", std::chrono::milliseconds(250))
                .failure,
            "no answer within 0.25 s");
}

TEST(HttpsClient, CallersCancellationIsNoFailure) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  backend.Plan("v1/agent/audit", R"([{"stall":true}])");
  base::CancellationSource cancel(std::chrono::milliseconds(200));
  Exchanged e = Exchange(backend.BaseAddress(), "v1/agent/audit", "{}", std::chrono::seconds(10),
                         65537, cancel.Token());
  EXPECT_TRUE(e.cancelled);
  EXPECT_EQ(e.failure, "");
}

TEST(HttpsClient, DroppedAndBrokenAnswers) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  backend.Plan("v1/agent/audit",
               R"([{"drop":true},{"status":201,"body":"0123456789","breakBody":true}])");
  EXPECT_EQ(Exchange(backend.BaseAddress(), "v1/agent/audit", "{}").failure, "ResponseEnded");
  EXPECT_EQ(Exchange(backend.BaseAddress(), "v1/agent/audit", "{}").failure,
            "the connection broke");
}

TEST(HttpsClient, NoServerIsAConnectionError) {
  TRD_REQUIRE_TEST_AUTHORITY();
  int port;
  {
    LocalBackend gone;
    port = gone.Port();
  }
  EXPECT_EQ(
      Exchange("https://127.0.0.1:" + std::to_string(port) + "/", "v1/agent/audit", "{}").failure,
      "ConnectionError");
}

TEST(HttpsClient, NoAnswerWithinPrintsSecondsWithoutTrailingZeros) {
  using std::chrono::milliseconds;
  EXPECT_EQ(HttpsClient::NoAnswerWithin(std::chrono::seconds(30)), "no answer within 30 s");
  EXPECT_EQ(HttpsClient::NoAnswerWithin(milliseconds(1500)), "no answer within 1.5 s");
  EXPECT_EQ(HttpsClient::NoAnswerWithin(milliseconds(1234)), "no answer within 1.234 s");
  EXPECT_EQ(HttpsClient::NoAnswerWithin(milliseconds(50)), "no answer within 0.05 s");
}

}  // namespace
}  // namespace trd::daemon::remote
