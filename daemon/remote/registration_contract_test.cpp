#include "daemon/remote/registration_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {
namespace {

const std::string kToken(43, 'T');

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

AgentInfo Agent() {
  return AgentInfo::Of(host::AgentVersion(1, 2, 3, 4), AgentPlatform::MacOS,
                       SystemVersion{14, 5, std::nullopt}, ProcessorArchitecture::Arm64);
}

std::string Write(const AgentInfo& agent, const std::optional<AgentCapabilities>& capabilities,
                  const AgentNetwork* network, std::optional<bool> required) {
  std::vector<uint8_t> buffer(4096, 0xEE);
  base::SecretBytes body =
      RegistrationRequest::Write(kToken, &agent, capabilities, network, required, buffer);
  EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0; }));
  return std::string(body.View());
}

TEST(RegistrationRequest, WritesTheMembersInOrderWithoutWhiteSpace) {
  AgentNetwork network;
  network.MacAddresses = {"aa:bb:cc:dd:ee:01", "aa:bb:cc:dd:ee:02"};
  const AgentCapabilities capabilities{true, true, true, false};
  EXPECT_EQ(
      Write(Agent(), capabilities, &network, true),
      "{\"registrationToken\":\"" + kToken +
          "\",\"agent\":{\"version\":\"1.2.3.4\",\"platform\":\"macos\",\"osVersion\":\"14.5\","
          "\"arch\":\"arm64\"},\"capabilities\":{\"desktop\":true,\"input\":true,"
          "\"clipboard\":true,\"privilegedControl\":false},\"macAddresses\":[\"aa:bb:cc:dd:ee:"
          "01\",\"aa:bb:cc:dd:ee:02\"],\"accessKeyRequired\":true}");
  AgentInfo bare;
  bare.Version = "1.0.0.0";
  bare.Platform = AgentPlatform::MacOS;
  AgentNetwork empty;
  EXPECT_EQ(Write(bare, std::nullopt, &empty, std::nullopt),
            "{\"registrationToken\":\"" + kToken +
                "\",\"agent\":{\"version\":\"1.0.0.0\",\"platform\":\"macos\"}}");
  AgentInfo with_build = AgentInfo::Of(host::AgentVersion(1, 0, 0, 0), AgentPlatform::Linux,
                                       SystemVersion{12, 1, 7}, ProcessorArchitecture::Other);
  EXPECT_EQ(with_build.OsVersion, "12.1.7");
  EXPECT_EQ(with_build.Architecture, std::nullopt);
  EXPECT_EQ(Write(with_build, std::nullopt, nullptr, false),
            "{\"registrationToken\":\"" + kToken +
                "\",\"agent\":{\"version\":\"1.0.0.0\",\"platform\":\"linux\",\"osVersion\":"
                "\"12.1.7\"},\"accessKeyRequired\":false}");
}

TEST(RegistrationRequest, RefusesBadArgumentsAndABodyLargerThanItsBuffer) {
  std::vector<uint8_t> buffer(4096, 0xEE);
  const AgentInfo agent = Agent();
  auto param = [&](auto call) -> std::string {
    try {
      call();
    } catch (const host::interop::ArgumentException& e) {
      return e.ParamName() + ": " + e.what();
    }
    return "";
  };
  EXPECT_EQ(param([&] {
              RegistrationRequest::Write(kToken.substr(1), &agent, std::nullopt, nullptr,
                                         std::nullopt, buffer);
            }),
            "registrationToken: A registration token is 43 characters of [A-Za-z0-9_-].");
  EXPECT_EQ(param([&] {
              RegistrationRequest::Write(kToken, nullptr, std::nullopt, nullptr, std::nullopt,
                                         buffer);
            }),
            "agent: Value cannot be null or empty. (Parameter 'agent')");
  AgentInfo bad_version = agent;
  bad_version.Version = "1.2-beta";
  EXPECT_EQ(param([&] {
              RegistrationRequest::Write(kToken, &bad_version, std::nullopt, nullptr, std::nullopt,
                                         buffer);
            }),
            "agent: A version is digits and dots, at most 32 characters.");
  AgentInfo bad_arch = agent;
  bad_arch.Architecture = "arm 64";
  EXPECT_EQ(param([&] {
              RegistrationRequest::Write(kToken, &bad_arch, std::nullopt, nullptr, std::nullopt,
                                         buffer);
            }),
            "agent: An architecture is a short name, such as x64 or arm64.");
  AgentNetwork bad_network;
  bad_network.MacAddresses = {"AA:BB:CC:DD:EE:01"};
  EXPECT_EQ(param([&] {
              RegistrationRequest::Write(kToken, &agent, std::nullopt, &bad_network, std::nullopt,
                                         buffer);
            }),
            "network: At most AgentNetwork.MaxMacAddresses MAC addresses, each as the device ID "
            "is written.");
  std::vector<uint8_t> small(64, 0xEE);
  EXPECT_THROW(
      RegistrationRequest::Write(kToken, &agent, std::nullopt, nullptr, std::nullopt, small),
      BufferTooSmallException);
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0; }));
}

TEST(FixedBufferWriter, GivesTheRestAndCountsWhatIsWritten) {
  std::vector<uint8_t> buffer(8);
  FixedBufferWriter w(buffer);
  EXPECT_EQ(w.GetSpan(8).size(), 8u);
  w.Append("abc");
  EXPECT_EQ(w.GetSpan().size(), 5u);
  EXPECT_THROW(w.GetSpan(6), BufferTooSmallException);
  EXPECT_THROW(w.Advance(-1), host::interop::ArgumentException);
  EXPECT_THROW(w.Advance(6), host::interop::ArgumentException);
  w.Advance(5);
  EXPECT_EQ(w.WrittenCount(), 8u);
  EXPECT_THROW(w.Append("x"), BufferTooSmallException);
}

TEST(AgentNetwork, UsableAddressesOnceUpFirst) {
  auto reading = [](std::vector<uint8_t> mac, bool up) { return InterfaceReading{mac, up}; };
  const std::vector<InterfaceReading> readings = {
      reading({0xaa, 0xbb, 0xcc, 0, 0, 1}, false),
      reading({0xaa, 0xbb, 0xcc, 0, 0, 2}, true),
      reading({0, 0, 0, 0, 0, 0}, true),        // all zero
      reading({0x01, 0, 0x5e, 0, 0, 1}, true),  // group bit
      reading({0x02, 0, 0, 0, 0, 0}, true),     // placeholder
      reading({0xaa, 0xbb, 0xcc, 0, 0}, true),  // 5 bytes
      reading({}, true),                        // none
      reading({0xaa, 0xbb, 0xcc, 0, 0, 3}, false),
      reading({0xaa, 0xbb, 0xcc, 0, 0, 1}, true),  // the first again, now up
  };
  const AgentNetwork network = AgentNetwork::From(readings);
  EXPECT_EQ(
      network.MacAddresses,
      (std::vector<std::string>{"aa:bb:cc:00:00:01", "aa:bb:cc:00:00:02", "aa:bb:cc:00:00:03"}));
  EXPECT_EQ(LogText(network), "AgentNetwork { MacAddresses = 3 }");
  std::vector<InterfaceReading> many;
  for (int i = 0; i < 70; ++i) many.push_back(reading({0x02, 0, 0, 0, 1, uint8_t(i)}, i % 2 == 0));
  const AgentNetwork capped = AgentNetwork::From(many);
  ASSERT_EQ(capped.MacAddresses.size(), 64u);
  EXPECT_EQ(capped.MacAddresses[0], "02:00:00:00:01:00");
  EXPECT_EQ(capped.MacAddresses[35], "02:00:00:00:01:01");
}

std::string Registered(const std::string& extra = "",
                       const std::string& credential = R"({"type":"bearer","token":"tok-123"})",
                       const std::string& relay = R"({"url":"wss://relay.example.com/agent"})") {
  return R"({"deviceId":"aa:bb:cc:dd:ee:01","credential":)" + credential + R"(,"relay":)" + relay +
         extra + "}";
}

RegistrationAnswer Parse(int status, const std::string& body) {
  return RegistrationAnswer::Parse(status, Bytes(body));
}

TEST(RegistrationAnswer, ReadsARegisteredDevice) {
  const RegistrationAnswer a = Parse(
      201,
      Registered(R"(,"hostId":"host-1","siteId":"bad id","iceServers":[{"urls":["stun:s:1"]}],)"
                 R"("accessKeyRequired":true,"unknown":{"deep":[1]})",
                 R"({"type":"bearer","token":"tok-123","issuedAt":"2026-01-02T03:04:05Z"})"));
  ASSERT_EQ(a.Kind, RegistrationAnswerKind::Registered) << a.Problem;
  const RegisteredDevice& d = *a.Device;
  EXPECT_EQ(d.DeviceId, "aa:bb:cc:dd:ee:01");
  EXPECT_EQ(d.HostId, "host-1");
  EXPECT_EQ(d.SiteId, std::nullopt);
  EXPECT_EQ(d.Token->Token(), "tok-123");
  EXPECT_EQ(d.IssuedAt->RoundTrip(), "2026-01-02T03:04:05.0000000+00:00");
  EXPECT_EQ(d.Relay.buffer(), "wss://relay.example.com/agent");
  EXPECT_EQ(d.IceServers.size(), 1u);
  EXPECT_EQ(d.AccessKeyRequired, true);
  EXPECT_EQ(LogText(d),
            "RegisteredDevice { IssuedAt = 2026-01-02T03:04:05.0000000+00:00, Relay = "
            "relay.example.com, IceServers = 1, IceServersDropped = 0, AccessKeyRequired = true }");
  EXPECT_EQ(LogText(*d.Token), "BearerCredential { Token = (secret) }");

  const RegistrationAnswer lean =
      Parse(201, Registered(R"(,"accessKeyRequired":"true","iceServers":{})"));
  ASSERT_EQ(lean.Kind, RegistrationAnswerKind::Registered);
  EXPECT_EQ(lean.Device->AccessKeyRequired, std::nullopt);
  EXPECT_EQ(lean.Device->IceServersDropped, 1);
  EXPECT_EQ(lean.Device->IssuedAt, std::nullopt);
}

TEST(RegistrationAnswer, InvalidRegisteredAnswers) {
  struct Case {
    std::string body;
    std::string problem;
  };
  const std::string relay = R"({"url":"wss://relay.example.com/agent"})";
  const Case cases[] = {
      {"not json", "not JSON"},
      {"[]", "not an object"},
      {R"({"deviceId":"AA:BB:CC:DD:EE:01"})", "deviceId isn't a MAC address"},
      {R"({"deviceId":"aa:bb:cc:dd:ee:01","credential":"x"})", "no credential"},
      {Registered("", R"({"type":"Bearer","token":"t"})"), "credential.type isn't bearer"},
      {Registered("", R"({"type":"bearer","token":"has space"})"),
       "credential.token isn't visible ASCII of at most 4096 characters"},
      {Registered("", R"({"type":"bearer","token":")" + std::string(4097, 't') + "\"}"),
       "credential.token isn't visible ASCII of at most 4096 characters"},
      {Registered("", R"({"type":"bearer","token":"t"})", R"({"url":"ws://127.0.0.1/x"})"),
       "relay.url isn't a relay address the agent may use"},
      {Registered("", R"({"type":"bearer","token":"t"})", R"({"url":"wss://r/x?q=1"})"),
       "relay.url isn't a relay address the agent may use"},
      {Registered("", R"({"type":"bearer","token":"t"})", R"("wss://r/x")"),
       "relay.url isn't a relay address the agent may use"},
      {Registered("", R"({"type":"bearer","token":"t"})",
                  R"({"url":"wss://r/)" + std::string(2048, 'p') + "\"}"),
       "relay.url isn't a relay address the agent may use"},
      {Registered(R"(,"deviceId":"aa:bb:cc:dd:ee:02")"), "not JSON"},  // a repeated name
  };
  for (const Case& c : cases) {
    const RegistrationAnswer a = Parse(201, c.body);
    EXPECT_EQ(a.Kind, RegistrationAnswerKind::Invalid) << c.body.substr(0, 80);
    EXPECT_EQ(a.Problem, c.problem) << c.body.substr(0, 80);
  }
  const std::string big = Registered() + std::string(65537 - Registered().size(), ' ');
  EXPECT_EQ(Parse(201, big).Problem, "over 64 KiB");
  const std::string exact = Registered() + std::string(65536 - Registered().size(), ' ');
  EXPECT_EQ(Parse(201, exact).Kind, RegistrationAnswerKind::Registered);
}

TEST(RegistrationAnswer, RejectionsAndUnavailableAnswers) {
  struct Case {
    int status;
    std::string body;
    RegistrationAnswerKind kind;
    std::string problem;
    RegistrationRejection rejection = RegistrationRejection::Malformed;
  };
  const Case cases[] = {
      {400, R"({"error":"malformed"})", RegistrationAnswerKind::Rejected, ""},
      {403, R"({"error":"tokenNotRedeemable"})", RegistrationAnswerKind::Rejected, "",
       RegistrationRejection::TokenNotRedeemable},
      {410, R"({"error":"deviceRevoked"})", RegistrationAnswerKind::Rejected, "",
       RegistrationRejection::DeviceRevoked},
      {429, R"({"error":"tooManyRequests"})", RegistrationAnswerKind::Rejected, "",
       RegistrationRejection::TooManyRequests},
      {409, R"({"error":"wrongDevice","more":1})", RegistrationAnswerKind::Rejected, "",
       RegistrationRejection::WrongDevice},
      {403, R"({"error":"TokenNotRedeemable"})", RegistrationAnswerKind::Unavailable,
       "HTTP 403: no error code the agent knows"},
      {403, R"({"error":7})", RegistrationAnswerKind::Unavailable,
       "HTTP 403: no error code the agent knows"},
      {503, R"({"error":"tooManyRequests"})", RegistrationAnswerKind::Unavailable,
       "HTTP 503: no answer"},
      {408, "", RegistrationAnswerKind::Unavailable, "HTTP 408: no answer"},
      {425, "", RegistrationAnswerKind::Unavailable, "HTTP 425: no answer"},
      {200, Registered(), RegistrationAnswerKind::Unavailable,
       "HTTP 200: a status the contract doesn't give"},
      {302, "", RegistrationAnswerKind::Unavailable,
       "HTTP 302: a status the contract doesn't give"},
      {404, "<html>", RegistrationAnswerKind::Unavailable, "HTTP 404: a body that isn't JSON"},
      {404, "[1]", RegistrationAnswerKind::Unavailable, "HTTP 404: a body that isn't an error"},
      {400, R"({"error":"malformed"})" + std::string(65537, ' '),
       RegistrationAnswerKind::Unavailable, "HTTP 400: a body over 64 KiB"},
  };
  for (const Case& c : cases) {
    const RegistrationAnswer a = Parse(c.status, c.body);
    EXPECT_EQ(a.Kind, c.kind) << c.status << " " << c.body.substr(0, 60);
    EXPECT_EQ(a.Problem, c.problem) << c.status << " " << c.body.substr(0, 60);
    if (c.kind == RegistrationAnswerKind::Rejected) {
      EXPECT_EQ(a.Rejection, c.rejection);
    }
  }
}

TEST(IceServerList, KeepsUsableServersAndCountsWhatIsLeftOut) {
  auto read = [](const std::string& json) {
    auto doc = base::json::ParseStrictJson(json, RemoteContract::kDocumentOptions);
    return IceServerList::Read(*doc);
  };
  std::string ten = "[";
  for (int i = 0; i < 10; ++i)
    ten += std::string(i ? "," : "") + R"({"urls":["stun:s)" + std::to_string(i) + "\"]}";
  ten += "]";
  const IceServerList capped = read(ten);
  EXPECT_EQ(capped.Servers.size(), 8u);
  EXPECT_EQ(capped.Dropped, 2);
  EXPECT_EQ(capped.Servers[7].Urls[0], "stun:s7");

  const IceServerList mixed =
      read(R"([{"urls":["stun:a","http://b","turn:c"],"username":"u","credential":"p"},)"
           R"({"urls":["stun:d"],"username":5},{"urls":[]},"x",{"urls":"stun:e"},)"
           R"({"urls":["stun:f"],"username":null,"credential":null}])");
  ASSERT_EQ(mixed.Servers.size(), 2u);
  EXPECT_EQ(mixed.Servers[0].Urls, (std::vector<std::string>{"stun:a", "turn:c"}));
  EXPECT_EQ(mixed.Servers[0].Username, "u");
  EXPECT_EQ(mixed.Servers[0].Credential->View(), "p");
  EXPECT_EQ(LogText(mixed.Servers[0]),
            "IceServer { Urls = [stun:a, turn:c], Username = (set), Credential = (secret) }");
  EXPECT_EQ(LogText(mixed.Servers[1]),
            "IceServer { Urls = [stun:f], Username = none, Credential = none }");
  // One address inside the first, and four whole entries.
  EXPECT_EQ(mixed.Dropped, 5);
  std::string nine_urls = R"([{"urls":[)";
  for (int i = 0; i < 9; ++i)
    nine_urls += std::string(i ? "," : "") + "\"stun:u" + std::to_string(i) + "\"";
  nine_urls += "]}]";
  const IceServerList urls = read(nine_urls);
  EXPECT_EQ(urls.Servers[0].Urls.size(), 8u);
  EXPECT_EQ(urls.Dropped, 1);
}

}  // namespace
}  // namespace trd::daemon::remote
