#include <gtest/gtest.h>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/remote/machine_credential.h"
#include "daemon/remote/registration_setup.h"
#include "daemon/remote/relay_access.h"
#include "daemon/remote/system_network.h"

namespace trd::daemon::remote {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(BackendEndpoints, BaseAddressRule) {
  struct Case {
    std::string api;
    bool allow_plain_loopback;
    std::optional<std::string> endpoint;
  };
  const Case cases[] = {
      {"https://api.example.com/", false, "https://api.example.com/v1/agent/register"},
      {"https://api.example.com:8443/", false, "https://api.example.com:8443/v1/agent/register"},
      {"https://api.example.com/v2/", false, std::nullopt},
      {"https://api.example.com", false, std::nullopt},
      {"https://user@api.example.com/", false, std::nullopt},
      {"https://api.example.com/?q", false, std::nullopt},
      {"https://api.example.com/#f", false, std::nullopt},
      {"http://api.example.com/", true, std::nullopt},
      {"http://127.0.0.1:8080/", false, std::nullopt},
      {"http://127.0.0.1:8080/", true, "http://127.0.0.1:8080/v1/agent/register"},
      {"http://localhost/", true, "http://localhost/v1/agent/register"},
      {"ftp://api.example.com/", true, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto url = ParseAbsoluteAddress(c.api);
    ASSERT_TRUE(url) << c.api;
    const auto endpoint = RegistrationClient::Endpoint(*url, c.allow_plain_loopback);
    EXPECT_EQ(endpoint ? std::optional<std::string>(endpoint->buffer()) : std::nullopt, c.endpoint)
        << c.api;
  }
  const auto plain = ParseAbsoluteAddress("http://api.example.com/");
  try {
    RegistrationClient client(*plain, host::AgentVersion(1, 0, 0, 0), 1);
    FAIL();
  } catch (const host::interop::ArgumentException& e) {
    EXPECT_EQ(e.ParamName(), "api");
    EXPECT_STREQ(e.what(), "Not an address the registration request may go to.");
  }
  EXPECT_THROW(AccessKeyRequiredClient(*plain, host::AgentVersion(), 1),
               host::interop::ArgumentException);
  EXPECT_THROW(AuditIngestionClient(*plain, host::AgentVersion(), 1),
               host::interop::ArgumentException);
}

TEST(BackendEndpoints, EnvironmentsAndUserAgent) {
  EXPECT_EQ(RemoteBackends::EnvironmentOf(""), std::nullopt);
  EXPECT_EQ(RemoteBackends::EnvironmentOf("prod"), "prod");
  EXPECT_EQ(RemoteBackends::ApiOf(std::nullopt), std::nullopt);
  EXPECT_EQ(RemoteBackends::ApiOf("Prod"), std::nullopt);
  EXPECT_EQ(RemoteBackends::ApiOf("test"), std::nullopt);
  EXPECT_EQ(RemoteBackends::UpdateServiceOf("Prod"), UpdateService::Production);
  EXPECT_EQ(RemoteBackends::UpdateServiceOf(std::nullopt), UpdateService::Production);
  EXPECT_EQ(RemoteBackends::UpdateServiceOf("stg"), std::nullopt);
  EXPECT_EQ(RemoteBackends::UpdateServiceOf("proto"), UpdateService::Staging);
  EXPECT_EQ(RemoteBackends::UpdateServiceAddressOf(std::nullopt), std::nullopt);

  EXPECT_EQ(RemoteUserAgent::Comment(1, "ARM64"), "(macOS; arm64)");
  EXPECT_EQ(RemoteUserAgent::Name(0), "Linux");
  EXPECT_EQ(RemoteUserAgent::Name(2), "Windows");
  try {
    RemoteUserAgent::Name(3);
    FAIL();
  } catch (const host::interop::ArgumentException& e) {
    EXPECT_EQ(e.ParamName(), "platform");
    EXPECT_STREQ(e.what(), "Not a platform the agent is built for.");
  }
  EXPECT_EQ(RemoteUserAgent::Of(host::AgentVersion(1, 2, 3, 4), 1),
            "TovanRemoteDesktop/1.2.3.4 (macOS; " +
                std::string(RemoteUserAgent::BuildArchitecture()) + ")");
}

TEST(RegistrationSetup, TheSystemVersionAndTheAgent) {
  EXPECT_EQ(RegistrationSetup::VersionOf("6.1.0-18-amd64")->build, 0);
  EXPECT_EQ(RegistrationSetup::VersionOf("6.1")->build, std::nullopt);
  EXPECT_EQ(RegistrationSetup::VersionOf("14.5.1")->minor, 5);
  EXPECT_FALSE(RegistrationSetup::VersionOf("six"));
  EXPECT_FALSE(RegistrationSetup::VersionOf("6"));
  const AgentInfo agent = RegistrationSetup::Agent(host::AgentVersion(1, 2, 3, 4));
  EXPECT_EQ(agent.Version, "1.2.3.4");
  EXPECT_EQ(agent.Platform, AgentPlatform::MacOS);
  // What the daemon sends is what the request writer takes.
  std::vector<uint8_t> buffer(4096);
  EXPECT_NO_THROW(RegistrationRequest::Write(std::string(43, 'T'), &agent,
                                             RegistrationSetup::Capabilities(), nullptr,
                                             std::nullopt, buffer));
}

TEST(SmallAnswer, TheOneMemberOfTheTopObject) {
  struct Case {
    std::string body;
    SmallAnswer::Verdict verdict;
    bool value = false;
  };
  using V = SmallAnswer::Verdict;
  const Case cases[] = {
      {R"({"accessKeyRequired":true})", V::Found, true},
      {R"( {"other":{"accessKeyRequired":false,"x":[1,{"y":2}]},"accessKeyRequired":false} )",
       V::Found, false},
      {R"({"a":1,"a":2,"accessKeyRequired":true})", V::Found, true},
      {R"({"accessKeyRequired":"true"})", V::Lacking},
      {R"({"accessKeyRequired":true,"accessKeyRequired":true})", V::Lacking},
      {R"([{"accessKeyRequired":true}])", V::Lacking},
      {R"({"accessKeyRequired":true} x)", V::Lacking},
      {R"({"accessKeyRequired":true,})", V::Lacking},
      {R"({"a":[[[[1]]]],"accessKeyRequired":true})", V::Lacking},  // deeper than 4
      {"", V::Lacking},
      {R"({"accessKeyRequired":true})" + std::string(5000, ' '), V::TooLong},
  };
  for (const Case& c : cases) {
    bool value = !c.value;
    EXPECT_EQ(SmallAnswer::ReadBool(Bytes(c.body), "accessKeyRequired", value), c.verdict)
        << c.body.substr(0, 70);
    if (c.verdict == V::Found) {
      EXPECT_EQ(value, c.value);
    }
  }
  uint64_t through = 0;
  EXPECT_EQ(SmallAnswer::ReadUInt64(Bytes(R"({"acknowledgedThrough":12})"), "acknowledgedThrough",
                                    through),
            V::Found);
  EXPECT_EQ(through, 12u);
  for (const char* refused : {R"({"acknowledgedThrough":-1})", R"({"acknowledgedThrough":1.5})",
                              R"({"acknowledgedThrough":1e3})", R"({"acknowledgedThrough":"3"})",
                              R"({"acknowledgedThrough":18446744073709551616})"}) {
    EXPECT_EQ(SmallAnswer::ReadUInt64(Bytes(refused), "acknowledgedThrough", through), V::Lacking)
        << refused;
  }
}

TEST(RelayAccess, TextFormAndEquality) {
  MachineCredential c;
  c.DeviceId = "aa:bb:cc:dd:ee:01";
  c.Token = std::make_shared<const BearerCredential>("secret-token");
  c.Relay = boost::urls::url("wss://relay.example.com/v1");
  c.IceServers.push_back(IceServer{{"stun:a"}, std::nullopt, std::nullopt});
  const RelayAccess access = RelayAccess::From(&c);
  EXPECT_EQ(LogText(access),
            "RelayAccess { Relay = relay.example.com, IceServers = 1, AccessKey = none }");
  EXPECT_TRUE(access == RelayAccess::From(&c));
  MachineCredential same_text = c;
  same_text.Token = std::make_shared<const BearerCredential>("secret-token");
  EXPECT_FALSE(access == RelayAccess::From(&same_text)) << "the credential counts by identity";
  c.AccessKey = AccessKey::Derive(std::vector<uint8_t>(16, 1), c.DeviceId);
  EXPECT_EQ(LogText(RelayAccess::From(&c)),
            "RelayAccess { Relay = relay.example.com, IceServers = 1, AccessKey = kept }");
  EXPECT_THROW(RelayAccess::From(nullptr), host::interop::ArgumentException);
  const RelayConnectionException refused("The relay refused the connection: HTTP 429.", 429,
                                         std::chrono::seconds(30));
  EXPECT_EQ(refused.StatusCode(), 429);
  EXPECT_EQ(refused.RetryAfter(), std::chrono::seconds(30));
}

TEST(SystemNetwork, SkipsLoopbackPointToPointAndTunnels) {
  using platform::network::InterfaceKind;
  using platform::network::NetworkInterface;
  const std::vector<uint8_t> mac{0xaa, 0xbb, 0xcc, 0, 0, 1};
  EXPECT_FALSE(SystemNetwork::Reading(NetworkInterface{"lo", InterfaceKind::Loopback, true, {}}));
  EXPECT_FALSE(
      SystemNetwork::Reading(NetworkInterface{"ppp0", InterfaceKind::PointToPoint, true, mac}));
  EXPECT_FALSE(SystemNetwork::Reading(NetworkInterface{"tun0", InterfaceKind::Tunnel, true, mac}));
  const auto eth =
      SystemNetwork::Reading(NetworkInterface{"eth0", InterfaceKind::Other, true, mac});
  ASSERT_TRUE(eth);
  EXPECT_EQ(eth->PhysicalAddress, mac);
  EXPECT_TRUE(eth->Up);
  for (const InterfaceReading& r : SystemNetwork::Read()) (void)r;  // reads the machine's own
}

}  // namespace
}  // namespace trd::daemon::remote
