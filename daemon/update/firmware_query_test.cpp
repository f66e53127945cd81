// The update service's query and answer: the rules as tables, the exchange against the local
// update service over real TLS.
#include "daemon/update/firmware_query.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <boost/url/parse.hpp>

#include "base/json/strict_json.h"
#include "base/test_support.h"
#include "daemon/host/interop/failure.h"
#include "daemon/update/testing/local_update_service.h"
#include "daemon/update/update_http.h"

namespace trd::daemon::update {
namespace {

using host::interop::ArgumentException;

::testing::Environment* const kAuthority =
    ::testing::AddGlobalTestEnvironment(new remote::testing::TestAuthorityEnvironment);

constexpr char kDevice[] = "0123456789abcdef0123456789abcdef";
const std::string kDigest(64, 'a');

UpdateSource SourceAt(const std::string& service) {
  return UpdateSource{boost::urls::url(service), "tovan-remote-agent-mac", kDevice, "macos"};
}

std::string ArgumentFailure(const std::function<void()>& call) {
  try {
    call();
  } catch (const ArgumentException& e) {
    return std::string(e.what()) + " [" + e.ParamName() + "]";
  }
  return "accepted";
}

TEST(FirmwareQueryTest, TheAddressAndTheDeviceHeader) {
  const std::string query =
      "api/v2/firmware-latest?filter=eq~~platform~~macos&filter=eq~~channel~~Release"
      "&filter=eq~~product~~tovan-remote-agent-mac";
  EXPECT_EQ(FirmwareQuery::Address(SourceAt("https://updates.test/")).buffer(),
            "https://updates.test/" + query);
  EXPECT_EQ(FirmwareQuery::Address(SourceAt("https://updates.test:8443/v/")).buffer(),
            "https://updates.test:8443/v/" + query);
  // A path without its final "/" is not kept.
  EXPECT_EQ(FirmwareQuery::Address(SourceAt("https://updates.test/v")).buffer(),
            "https://updates.test/" + query);

  for (const auto& [product, platform] :
       std::vector<std::pair<std::string, std::string>>{{std::string(65, 'p'), "macos"},
                                                        {"", "macos"},
                                                        {"a product", "macos"},
                                                        {"a/b", "macos"},
                                                        {"tovan-remote-agent-mac", "macOS"},
                                                        {"tovan-remote-agent-mac", "linux"}}) {
    UpdateSource source = SourceAt("https://updates.test/");
    source.Product = product;
    source.Platform = platform;
    EXPECT_EQ(ArgumentFailure([&] { FirmwareQuery::Address(source); }),
              "Not a product or platform to ask for. [source]")
        << product << " " << platform;
  }
  UpdateSource windows = SourceAt("https://updates.test/");
  windows.Platform = "windows";
  windows.Product = std::string(64, 'A');
  EXPECT_NO_THROW(FirmwareQuery::Address(windows));

  EXPECT_EQ(FirmwareQuery::DeviceInfo(kDevice),
            R"({"deviceId":"0123456789abcdef0123456789abcdef"})");
  for (const std::string& id : {std::string("0123456789ABCDEF0123456789abcdef"),
                                std::string(kDevice).substr(1), std::string(kDevice) + "0"}) {
    EXPECT_EQ(ArgumentFailure([&] { FirmwareQuery::DeviceInfo(id); }),
              "Not a device ID. [deviceId]");
  }
}

TEST(FirmwareAnswerTest, AReleasesVersionMayCarryABuildNumber) {
  const struct {
    const char* text;
    std::optional<host::AgentVersion> version;
  } cases[] = {
      {"1.2.3", host::AgentVersion(1, 2, 3, 0)},
      {"v1.2.3", host::AgentVersion(1, 2, 3, 0)},
      {"1.2.3+45", host::AgentVersion(1, 2, 3, 45)},
      {"1.4.0+7", host::AgentVersion(1, 4, 0, 7)},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"V1.2.3", std::nullopt},
      {"vv1.2.3", std::nullopt},
      {"1.2.3+4+5", std::nullopt},
      {"1.2.3+4.5", std::nullopt},
      {"", std::nullopt},
      {"1.2.65536", std::nullopt},
      {"01.2.3", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FirmwareAnswer::TryParseVersion(c.text), c.version) << c.text;
}

// An answer with one release whose members are `release` (a JSON object's inside).
std::string AnswerWith(const std::string& release) {
  return R"({"_embedded":{"firmware":[{)" + release + "}]}}";
}

std::string Release(const std::string& replace_member = "", const std::string& with = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"product", R"("tovan-remote-agent-mac")"},
      {"channel", R"("Release")"},
      {"platform", R"("macos")"},
      {"version", R"("1.4.0+7")"},
      {"sha256_checksum", "\"" + std::string(64, 'A') + "\""},
      {"file_size", "1024"},
      {"_links", R"({"data":{"href":"https://cdn.test/p/agent.pkg"}})"},
  };
  std::string text;
  for (const auto& [name, value] : members) {
    if (name == replace_member && with.empty()) continue;
    if (!text.empty()) text += ",";
    text += "\"" + name + "\":" + (name == replace_member ? with : value);
  }
  return text;
}

FirmwareAnswer Read(const std::string& body) {
  return FirmwareAnswer::Parse(
      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()),
      SourceAt("https://updates.test/"));
}

TEST(FirmwareAnswerTest, EveryFieldIsChecked) {
  FirmwareAnswer offered = Read(AnswerWith(Release()));
  ASSERT_EQ(offered.Kind, FirmwareAnswerKind::Offer);
  EXPECT_EQ(offered.Offer->Version, host::AgentVersion(1, 4, 0, 7));
  EXPECT_EQ(offered.Offer->Sha256, std::string(64, 'a'));
  EXPECT_EQ(offered.Offer->Size, 1024);
  EXPECT_EQ(offered.Offer->Download.buffer(), "https://cdn.test/p/agent.pkg");
  EXPECT_EQ(offered.Problem, std::nullopt);
  EXPECT_EQ(Read(R"({"_embedded":{"firmware":[]}})").Kind, FirmwareAnswerKind::NoRelease);

  const std::string other = "a release for another product, channel or platform";
  const std::string version = "no version this can read";
  const std::string sha = "no SHA-256";
  const std::string size = "no file size, or one out of range";
  const std::string link = "no download link over the update service's own scheme";
  const std::string no_list = "no _embedded.firmware list";
  const struct {
    std::string body;
    std::optional<std::string> problem;  // none: an offer
  } cases[] = {
      {"{}", no_list},
      {"[]", no_list},
      {R"({"_embedded":[]})", no_list},
      {R"({"_embedded":{"firmware":{}}})", no_list},
      {R"({"_embedded":{"firmware":[1]}})", "the release isn't an object"},
      {"{", "not JSON"},
      {R"({"a":1,})", "not JSON"},
      {R"({"a":1} // no)", "not JSON"},
      // The release is at depth 4 of the document, so 4 more levels are the most.
      {AnswerWith(Release() + R"(,"deep":[[[[]]]])"), std::nullopt},
      {AnswerWith(Release() + R"(,"deep":[[[[[]]]]])"), "not JSON"},
      {std::string(65537, ' '), "over 64 KiB"},
      // Product, channel and platform: optional, and then they must match.
      {AnswerWith(Release("product") + "," + Release("channel") + "," + Release("platform")),
       std::nullopt},
      {AnswerWith(Release("product", R"("tovan-remote-agent-MAC")")), other},
      {AnswerWith(Release("product", "1")), other},
      {AnswerWith(Release("channel", R"("release")")), std::nullopt},
      {AnswerWith(Release("channel", R"("Beta")")), other},
      {AnswerWith(Release("platform", R"("MacOS")")), std::nullopt},
      {AnswerWith(Release("platform", R"("windows")")), other},
      {AnswerWith(Release("version")), version},
      {AnswerWith(Release("version", R"("")")), version},
      {AnswerWith(Release("version", R"("1.4")")), version},
      {AnswerWith(Release("version", "140")), version},
      {AnswerWith(Release("sha256_checksum")), sha},
      {AnswerWith(Release("sha256_checksum", "\"" + std::string(63, 'a') + "\"")), sha},
      {AnswerWith(Release("sha256_checksum", "\"" + std::string(63, 'a') + "g\"")), sha},
      {AnswerWith(Release("file_size")), size},
      {AnswerWith(Release("file_size", "0")), size},
      {AnswerWith(Release("file_size", "268435457")), size},
      {AnswerWith(Release("file_size", "268435456")), std::nullopt},
      {AnswerWith(Release("file_size", "12.5")), size},
      {AnswerWith(Release("file_size", R"("100")")), size},
      {AnswerWith(Release("file_size", "99999999999999999999")), size},
      {AnswerWith(Release("_links")), link},
      {AnswerWith(Release("_links", R"({"data":{"href":"http://cdn.test/a.pkg"}})")), link},
      {AnswerWith(Release("_links", R"({"data":{"href":"https://me@cdn.test/a.pkg"}})")), link},
      {AnswerWith(Release("_links", R"({"data":{"href":"/p/agent.pkg"}})")), link},
      {AnswerWith(Release("_links", R"({"data":{"href":""}})")), link},
      {AnswerWith(Release("_links", R"({"data":"https://cdn.test/a.pkg"})")), link},
  };
  for (const auto& c : cases) {
    FirmwareAnswer answer = Read(c.body);
    SCOPED_TRACE(c.body.substr(0, 200));
    if (!c.problem) {
      EXPECT_EQ(answer.Kind, FirmwareAnswerKind::Offer) << answer.Problem.value_or("");
      continue;
    }
    EXPECT_EQ(answer.Kind, FirmwareAnswerKind::Invalid);
    EXPECT_EQ(answer.Problem, c.problem);
    EXPECT_FALSE(answer.Offer);
  }
}

// ---- against the local update service ----

class FirmwareClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TRD_REQUIRE_TEST_AUTHORITY();
    service_.emplace();
    http_ = UpdateHttp::Create(host::AgentVersion(1, 2, 3, 4), "macOS");
  }

  FirmwareReply Query(std::chrono::milliseconds limit = std::chrono::seconds(30),
                      base::CancellationToken cancel = {}) {
    FirmwareClient client(http_, limit);
    return io_.Run([&]() { return client.QueryAsync(SourceAt(service_->BaseAddress()), cancel); });
  }

  std::optional<testing::LocalUpdateService> service_;
  std::shared_ptr<UpdateHttp> http_;
  base::testing::IoThreads io_{2};
};

TEST_F(FirmwareClientTest, TheQueryGoesOutByteForByteAndItsAnswerIsRead) {
  service_->Offer(TRD_SOURCE_FILE, "1.4.0+7");
  FirmwareReply reply = Query();
  ASSERT_TRUE(reply.Answered()) << *reply.Failure;
  FirmwareAnswer answer = FirmwareAnswer::Parse(reply.Body, SourceAt(service_->BaseAddress()));
  ASSERT_EQ(answer.Kind, FirmwareAnswerKind::Offer) << answer.Problem.value_or("");
  EXPECT_EQ(answer.Offer->Version, host::AgentVersion(1, 4, 0, 7));
  EXPECT_EQ(answer.Offer->Download.buffer(),
            service_->BaseAddress() + "packages/" +
                std::string(std::filesystem::path(TRD_SOURCE_FILE).filename()));

  const std::vector<std::string> received = service_->Received();
  ASSERT_EQ(received.size(), 1u);
  auto line = base::json::ParseStrictJson(received[0], {});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Find("method")->String(), "GET");
  EXPECT_EQ(line->Find("target")->String(),
            "/api/v2/firmware-latest?filter=eq~~platform~~macos&filter=eq~~channel~~Release"
            "&filter=eq~~product~~tovan-remote-agent-mac");
  EXPECT_EQ(line->Find("deviceInfo")->String(),
            R"({"deviceId":"0123456789abcdef0123456789abcdef"})");
  EXPECT_EQ(line->Find("userAgent")->String(),
            UpdateHttp::UserAgent(host::AgentVersion(1, 2, 3, 4), "macOS"));
#if defined(__x86_64__)
  EXPECT_EQ(UpdateHttp::UserAgent(host::AgentVersion(1, 2, 3, 4), "macOS"),
            "TovanRemoteDesktop/1.2.3.4 (macOS; x64)");
#endif
}

TEST_F(FirmwareClientTest, EveryExpectedFailureIsAReplyWithItsText) {
  const std::string path = "api/v2/firmware-latest";
  const struct {
    std::string steps;
    std::optional<std::string> failure;  // none: answered
  } cases[] = {
      {R"([{"status":404}])", "HTTP 404"},
      {R"([{"status":204}])", "HTTP 204"},
      {R"([{"status":500,"body":"x"}])", "HTTP 500"},
      {R"([{"padTo":65536}])", std::nullopt},
      {R"([{"padTo":65537}])", "an answer over 64 KiB"},
      {R"([{"padTo":65537,"chunked":true}])", "an answer over 64 KiB"},
      {R"([{"contentLength":65537,"stallBody":true}])", "an answer over 64 KiB"},
      {R"([{"drop":true}])", "ResponseEnded"},
      {R"([{"padTo":4000,"truncateTo":100}])", "the connection broke"},
  };
  for (const auto& c : cases) {
    service_->Plan(path, c.steps);
    FirmwareReply reply = Query();
    EXPECT_EQ(reply.Failure, c.failure) << c.steps;
    EXPECT_EQ(reply.Body.size(), c.failure ? 0u : 65536u);
  }
  // A redirect is followed.
  service_->Plan(path, R"([{"location":")" + service_->BaseAddress() + path + R"(?again"}])");
  EXPECT_TRUE(Query().Answered());
}

TEST_F(FirmwareClientTest, TheTimeLimitIsAReplyButTheCallersCancellationIsNot) {
  service_->Plan("api/v2/firmware-latest", R"([{"stallBody":true},{"stall":true}])");
  EXPECT_EQ(Query(std::chrono::milliseconds(300)).Failure, "no answer within 0.3 s");
  base::CancellationSource cancel(std::chrono::milliseconds(300));
  try {
    Query(std::chrono::seconds(30), cancel.Token());
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::IsCancellation(e)) << e.what();
  }
  EXPECT_EQ(remote::HttpsClient::NoAnswerWithin(FirmwareClient::kLimit), "no answer within 30 s");
}

TEST(FirmwareClientNoServerTest, NoServerIsAConnectionError) {
  TRD_REQUIRE_TEST_AUTHORITY();
  base::testing::IoThreads io(1);
  FirmwareClient client(UpdateHttp::Create(host::AgentVersion(1, 2, 3, 4), "macOS"));
  // Port 9 on loopback: nothing listens there.
  FirmwareReply reply =
      io.Run([&]() { return client.QueryAsync(SourceAt("https://127.0.0.1:9/"), {}); });
  EXPECT_EQ(reply.Failure, "ConnectionError");
  EXPECT_THROW(FirmwareClient(nullptr), ArgumentException);
}

}  // namespace
}  // namespace trd::daemon::update
