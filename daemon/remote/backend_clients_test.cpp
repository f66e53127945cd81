// The three backend clients against the local backend over real TLS.
#include "daemon/remote/backend_clients.h"

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "daemon/remote/testing/local_backend.h"

namespace trd::daemon::remote {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LocalBackend;
using testing::TestAuthorityEnvironment;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);

const host::AgentVersion kVersion(1, 2, 3, 4);

boost::urls::url Api(const LocalBackend& backend) {
  return boost::urls::url(backend.BaseAddress());
}

template <class Op>
auto Run(Op op) {
  base::testing::IoThreads io;
  return io.Run(std::move(op));
}

std::string Body(const std::string& token) {
  return R"({"registrationToken":")" + token +
         R"(","agent":{"version":"1.2.3.4","platform":"macos"},"macAddresses":["aa:bb:cc:00:00:01"]})";
}

RegistrationReply Register(const LocalBackend& backend, const std::string& body,
                           milliseconds limit = seconds(10)) {
  return Run([&]() -> asio::awaitable<RegistrationReply> {
    RegistrationClient client(Api(backend), kVersion, 1, limit);
    co_return co_await client.RegisterAsync(
        std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()), {});
  });
}

// A registered device's bearer credential.
BearerCredentialPtr Enrolled(const LocalBackend& backend) {
  RegistrationReply reply = Register(backend, Body(backend.IssueToken()));
  RegistrationAnswer answer = RegistrationAnswer::Parse(reply.StatusCode, reply.Body.Span());
  EXPECT_EQ(answer.Kind, RegistrationAnswerKind::Registered) << answer.Problem;
  return answer.Device ? answer.Device->Token : nullptr;
}

TEST(RegistrationClient, RegistersAndHandsTheAnswerOverUnparsed) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  const std::string token = backend.IssueToken();
  RegistrationReply reply = Register(backend, Body(token));
  ASSERT_TRUE(reply.Answered()) << *reply.Failure;
  EXPECT_EQ(reply.StatusCode, 201);
  const RegistrationAnswer answer = RegistrationAnswer::Parse(201, reply.Body.Span());
  ASSERT_EQ(answer.Kind, RegistrationAnswerKind::Registered) << answer.Problem;
  EXPECT_EQ(answer.Device->DeviceId, "aa:bb:cc:00:00:01");
  const auto received = backend.Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_NE(received[0].find(R"("bearer":"missing")"), std::string::npos) << received[0];
  EXPECT_NE(received[0].find(R"("bodyLength":)" + std::to_string(Body(token).size())),
            std::string::npos);
  // The token was redeemed: the same one again is refused by the backend.
  reply = Register(backend, Body(token));
  EXPECT_EQ(reply.StatusCode, 403);
  EXPECT_EQ(RegistrationAnswer::Parse(403, reply.Body.Span()).Rejection,
            RegistrationRejection::TokenNotRedeemable);
}

TEST(RegistrationClient, AnswersUpToOneByteOverTheCap) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  const std::string answer =
      R"({"deviceId":"aa:bb:cc:dd:ee:01","credential":{"type":"bearer","token":"t"},"relay":{"url":"wss://r/x"}})";
  // Steps with a JSON body given as text: exactly the cap, one byte over, far over.
  std::string escaped;
  for (char c : answer) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  backend.Plan("v1/agent/register", "[{\"status\":201,\"body\":\"" + escaped +
                                        "\",\"padTo\":65536},{\"status\":201,\"body\":\"" +
                                        escaped +
                                        "\",\"padTo\":65537},{\"status\":201,\"body\":\"" +
                                        escaped + "\",\"padTo\":70000}]");
  RegistrationReply exact = Register(backend, Body(backend.IssueToken()));
  EXPECT_EQ(exact.Body.size(), 65536u);
  EXPECT_EQ(RegistrationAnswer::Parse(201, exact.Body.Span()).Kind,
            RegistrationAnswerKind::Registered);
  RegistrationReply over = Register(backend, Body(backend.IssueToken()));
  EXPECT_EQ(over.Body.size(), 65537u);
  EXPECT_EQ(RegistrationAnswer::Parse(201, over.Body.Span()).Problem, "over 64 KiB");
  EXPECT_EQ(Register(backend, Body(backend.IssueToken())).Body.size(), 65537u);
}

TEST(RegistrationClient, FailuresKeepTheStatusAlreadyReceived) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  backend.Plan("v1/agent/register",
               R"([{"stall":true},{"status":201,"body":"0123456789abcdef","breakBody":true},)"
               R"({"drop":true},{"status":503,"body":"busy"}])");
  RegistrationReply stalled = Register(backend, "{}", milliseconds(300));
  EXPECT_EQ(stalled.Failure, "no answer within 0.3 s");
  EXPECT_EQ(stalled.StatusCode, 0);
  RegistrationReply broken = Register(backend, "{}");
  EXPECT_EQ(broken.Failure, "the connection broke");
  EXPECT_EQ(broken.StatusCode, 201);
  EXPECT_TRUE(broken.Body.empty());
  RegistrationReply dropped = Register(backend, "{}");
  EXPECT_EQ(dropped.Failure, "ResponseEnded");
  RegistrationReply busy = Register(backend, "{}");
  EXPECT_TRUE(busy.Answered());
  EXPECT_EQ(busy.StatusCode, 503);
  EXPECT_EQ(busy.Body.View(), "busy");

  LocalBackend::Options wrong;
  wrong.cert_stem = "wrongname";
  LocalBackend other(wrong);
  EXPECT_EQ(Register(other, "{}").Failure, "SecureConnectionError");
}

AccessKeyReportResult Report(const LocalBackend& backend, bool required,
                             const BearerCredentialPtr& credential,
                             milliseconds limit = seconds(10)) {
  return Run([&]() -> asio::awaitable<AccessKeyReportResult> {
    AccessKeyRequiredClient client(Api(backend), kVersion, 1, limit);
    co_return co_await client.ReportAsync(required, credential, {});
  });
}

TEST(AccessKeyRequiredClient, ReportsWithTheBearerToken) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  const BearerCredentialPtr credential = Enrolled(backend);
  ASSERT_TRUE(credential);
  const AccessKeyReportResult taken = Report(backend, true, credential);
  EXPECT_TRUE(taken.Taken);
  EXPECT_TRUE(taken.Recorded);
  EXPECT_EQ(taken.Detail, std::nullopt);
  const auto received = backend.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[1].find(R"("method":"PUT","path":"v1/agent/access-key")"), std::string::npos);
  EXPECT_NE(received[1].find(R"("bearer":"valid")"), std::string::npos);
  EXPECT_NE(received[1].find(R"("bodyLength":26,"body":{"accessKeyRequired":true})"),
            std::string::npos);
  EXPECT_FALSE(Report(backend, false, credential).Recorded);
  EXPECT_NE(backend.Received()[2].find(R"("bodyLength":27)"), std::string::npos);

  const auto stranger = std::make_shared<const BearerCredential>("not-the-token");
  const AccessKeyReportResult refused = Report(backend, true, stranger);
  EXPECT_FALSE(refused.Taken);
  EXPECT_EQ(refused.Detail, "401");
  EXPECT_EQ(refused.RetryAfter, std::nullopt);
}

TEST(AccessKeyRequiredClient, StatusesAnswersAndTransport) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  const BearerCredentialPtr credential = Enrolled(backend);
  const std::string ok = R"({\"accessKeyRequired\":true})";
  backend.Plan(
      "v1/agent/access-key",
      R"([{"status":429,"retryAfter":"30"},{"status":503,"retryAfter":"Wed, 21 Oct 2015 07:28:00 GMT"},)"
      R"({"status":503,"retryAfter":"7200"},{"status":404},{"status":302,"headers":{"location":"https://127.0.0.1/"}},)"
      R"({"status":500,"retryAfter":"30"},)"
      R"({"status":200,"body":")" +
          ok +
          R"(","padTo":4096},)"
          R"({"status":200,"body":")" +
          ok +
          R"(","padTo":4097},)"
          R"({"status":200,"body":"{\"accessKeyRequired\":\"true\"}"},)"
          R"({"status":200,"body":"{\"accessKeyRequired\":true,\"accessKeyRequired\":true}"},)"
          R"({"stall":true}])");
  struct Expected {
    std::optional<std::string> detail;
    std::optional<seconds> retry_after;
    bool taken = false;
  };
  const Expected expected[] = {
      {"429", seconds(30)},
      {"503", std::nullopt},
      {"503", seconds(3600)},
      {"404", std::nullopt},
      {"302", std::nullopt},
      {"500", std::nullopt},
      {std::nullopt, std::nullopt, true},
      {"200 with an answer too long", std::nullopt},
      {"200 without accessKeyRequired", std::nullopt},
      {"200 without accessKeyRequired", std::nullopt},
  };
  for (const Expected& e : expected) {
    const AccessKeyReportResult r = Report(backend, true, credential);
    EXPECT_EQ(r.Detail, e.detail);
    EXPECT_EQ(r.RetryAfter, e.retry_after) << e.detail.value_or("taken");
    EXPECT_EQ(r.Taken, e.taken);
  }
  EXPECT_EQ(Report(backend, true, credential, milliseconds(300)).Detail, "no answer within 0.3 s");
}

AuditIngestionResult Send(const LocalBackend& backend,
                          const std::vector<support::AuditRecord>& batch,
                          const BearerCredentialPtr& credential) {
  return Run([&]() -> asio::awaitable<AuditIngestionResult> {
    AuditIngestionClient client(Api(backend), kVersion, 1);
    co_return co_await client.SendAsync(batch, credential, {});
  });
}

TEST(AuditIngestionClient, SendsTheRecordsAsTheyAre) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  const BearerCredentialPtr credential = Enrolled(backend);
  const std::vector<support::AuditRecord> batch = {
      {5, R"({"sequence":5,"type":"agentStarted"})"},
      {6, R"({"sequence":6, "type":"deviceRemoved"})"}};
  const AuditIngestionResult r = Send(backend, batch, credential);
  EXPECT_EQ(r.Outcome, AuditIngestionOutcome::Acknowledged);
  EXPECT_EQ(r.AcknowledgedThrough, 6u);
  const std::string body = "{\"events\":[" + batch[0].Json + "," + batch[1].Json + "]}";
  EXPECT_NE(backend.Received().back().find(R"("bodyLength":)" + std::to_string(body.size())),
            std::string::npos);
  const std::vector<support::AuditRecord> one = {{7, R"({"sequence":7})"}};
  EXPECT_EQ(Send(backend, one, credential).AcknowledgedThrough, 7u);
  EXPECT_NE(backend.Received().back().find(R"("bodyLength":27)"), std::string::npos);
  EXPECT_THROW(Send(backend, {}, credential), host::interop::ArgumentException);
}

TEST(AuditIngestionClient, StatusTable) {
  TRD_REQUIRE_TEST_AUTHORITY();
  LocalBackend backend;
  const BearerCredentialPtr credential = Enrolled(backend);
  using O = AuditIngestionOutcome;
  struct Row {
    std::string step;
    O outcome;
    std::string detail;
    bool has_delay = false;
    seconds delay{0};
  };
  const Row rows[] = {
      {R"({"status":400})", O::Malformed, "400"},
      {R"({"status":401})", O::Unauthorized, "401"},
      {R"({"status":404})", O::NotAvailable, "404"},
      {R"({"status":405})", O::NotAvailable, "405"},
      {R"({"status":413})", O::TooLarge, "413"},
      {R"({"status":403})", O::RetryLater, "403"},
      {R"({"status":429,"retryAfter":"15"})", O::RetryLater, "429", true, seconds(15)},
      {R"({"status":503,"retryAfter":"120"})", O::RetryLater, "503", true, seconds(120)},
      {R"({"status":503,"retryAfter":"Wed, 21 Oct 2015 07:28:00 GMT"})", O::RetryLater, "503"},
      {R"({"status":502,"retryAfter":"15"})", O::RetryLater, "502"},
      {R"({"status":204})", O::RetryLater, "204"},
      {R"({"status":200,"body":"{\"acknowledgedThrough\":-1}"})", O::RetryLater,
       "200 without acknowledgedThrough"},
      {R"({"status":200,"body":"{\"acknowledgedThrough\":12}","padTo":4097})", O::RetryLater,
       "200 with an answer too long"},
      {R"({"drop":true})", O::RetryLater, "ResponseEnded"},
  };
  std::string plan = "[";
  for (const Row& r : rows) plan += (plan.size() > 1 ? "," : "") + r.step;
  backend.Plan("v1/agent/audit", plan + "]");
  const std::vector<support::AuditRecord> batch = {{1, R"({"sequence":1})"}};
  for (const Row& r : rows) {
    const AuditIngestionResult result = Send(backend, batch, credential);
    EXPECT_EQ(result.Outcome, r.outcome) << r.step;
    EXPECT_EQ(result.Detail, r.detail) << r.step;
    EXPECT_EQ(result.HasDelay, r.has_delay) << r.step;
    EXPECT_EQ(result.Delay, r.delay) << r.step;
  }
}

}  // namespace
}  // namespace trd::daemon::remote
