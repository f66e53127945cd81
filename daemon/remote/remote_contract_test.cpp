#include "daemon/remote/remote_contract.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/url/parse.hpp>

namespace trd::daemon::remote {
namespace {

using std::chrono::seconds;

struct TextCase {
  std::string text;
  bool passes;
};

template <class Check>
void ExpectEach(const std::vector<TextCase>& cases, Check check) {
  for (const TextCase& c : cases) EXPECT_EQ(check(c.text), c.passes) << "[" << c.text << "]";
}

TEST(RemoteContract, DeviceIds) {
  ExpectEach({{"aa:bb:cc:dd:ee:0f", true},
              {"AA:BB:CC:DD:EE:0F", false},
              {"aa-bb-cc-dd-ee-0f", false},
              {"aa:bb:cc:dd:ee:0", false},
              {"aa:bb:cc:dd:ee:0ff", false},
              {"aa:bb:cc:dd:ee:0g", false},
              {"aabb:cc:dd:ee:0f:", false}},
             [](const std::string& t) { return RemoteContract::IsDeviceId(t); });
  EXPECT_FALSE(RemoteContract::IsDeviceId(std::nullopt));
}

TEST(RemoteContract, SessionOpaqueAndRegistrationIds) {
  ExpectEach({{"ses_a", true},
              {"ses_", false},
              {"SES_a", false},
              {"ses_" + std::string(124, 'x'), true},
              {"ses_" + std::string(125, 'x'), false},
              {"ses_.a", false},
              {"ses_a-b_C9", true}},
             [](const std::string& t) { return RemoteContract::IsSessionId(t); });
  ExpectEach({{"a", true},
              {"", false},
              {"host.1:a-b_c", true},
              {std::string(128, 'h'), true},
              {std::string(129, 'h'), false},
              {"a/b", false},
              {"a b", false}},
             [](const std::string& t) { return RemoteContract::IsOpaqueId(t); });
  const std::string token(43, 'A');
  ExpectEach({{token, true},
              {std::string(42, 'A'), false},
              {std::string(44, 'A'), false},
              {std::string(42, 'A') + "+", false},
              {std::string(42, 'A') + "/", false},
              {std::string(42, 'A') + "=", false},
              {std::string(42, 'A') + "-", true},
              {std::string(42, 'A') + "_", true}},
             [](const std::string& t) { return RemoteContract::IsRegistrationToken(t); });
}

TEST(RemoteContract, IpAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;
  };
  const Case cases[] = {{"192.168.1.10", "192.168.1.10"},
                        {"192.168.001.10", std::nullopt},
                        {"10.1", std::nullopt},
                        {"FE80::0001", "fe80::1"},
                        {"fe80::1%eth0", std::nullopt},
                        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
                        {"[::1]", std::nullopt},
                        {" 1.2.3.4", std::nullopt},
                        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
                        {"", std::nullopt},
                        {"host", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(RemoteContract::IpAddressOf(c.text), c.canonical) << c.text;
}

TEST(RemoteContract, PlainAndHeaderTexts) {
  ExpectEach(
      {{"Ana Lúcia \xF0\x9F\x98\x80 mit Umlaut \xC3\xA4", true},
       {"", true},
       {"tab\there", false},
       {"line\nfeed", false},
       {"zero\xE2\x80\x8Dwidth", false},  // U+200D, a format character
       {"\xE2\x80\xAEoverride", false},   // U+202E
       {"\xEE\x80\x80", false},           // U+E000, private use
       {"\xED\xA0\x80", false},           // an encoded surrogate
       {"\xC0\xAF", false},               // overlong
       {std::string(256, 'n'), true},
       {std::string(257, 'n'), false},
       {std::string(128, 'n') + std::string(64, '\xF0').substr(0, 0) + std::string(32, 'x'), true}},
      [](const std::string& t) { return RemoteContract::IsPlainText(t, 256); });
  // Units, not bytes: 128 emoji are 256 units.
  std::string emoji;
  for (int i = 0; i < 128; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(RemoteContract::IsPlainText(emoji, 256));
  EXPECT_FALSE(RemoteContract::IsPlainText(emoji + "x", 256));
  EXPECT_FALSE(RemoteContract::IsPlainText(std::nullopt, 256));

  ExpectEach({{"abc!~", true},
              {"", false},
              {"a b", false},
              {"tab\t", false},
              {"\xC3\xA4", false},
              {std::string(8, 'x'), true},
              {std::string(9, 'x'), false}},
             [](const std::string& t) { return RemoteContract::IsHeaderToken(t, 8); });
}

TEST(RemoteContract, IceUrls) {
  ExpectEach({{"stun:stun.example.com:3478", true},
              {"turns:turn.example.com:443?transport=tcp", true},
              {"turn:1.2.3.4", true},
              {"stun:", false},
              {"turns:", false},
              {"STUN:stun.example.com", false},
              {"stuns:stun.example.com", false},
              {"stun:a b", false},
              {"stun:" + std::string(507, 'x'), true},
              {"stun:" + std::string(508, 'x'), false},
              {"http://example.com", false}},
             [](const std::string& t) { return RemoteContract::IsIceUrl(t); });
}

TEST(RemoteContract, RelayUrls) {
  struct Case {
    std::string url;
    bool allow_plain_loopback;
    bool passes;
  };
  const Case cases[] = {
      {"wss://relay.example.com/v1/agent/connect", false, true},
      {"WSS://relay.example.com/", false, true},
      {"ws://127.0.0.1:8080/x", false, false},
      {"ws://127.0.0.1:8080/x", true, true},
      {"ws://localhost/x", true, true},
      {"ws://relay.example.com/x", true, false},
      {"https://relay.example.com/", false, false},
      {"wss://relay.example.com/?a=1", false, false},
      {"wss://relay.example.com/#f", false, false},
      {"wss://user@relay.example.com/", false, false},
      {"wss:///path", false, false},
  };
  for (const Case& c : cases) {
    auto url = ParseAbsoluteAddress(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(RemoteContract::IsRelayUrl(*url, c.allow_plain_loopback), c.passes) << c.url;
  }
}

TEST(RemoteContract, Times) {
  using namespace std::chrono;
  const auto base = sys_days(2026y / 1 / 2) + hours(3) + minutes(4) + seconds(5);
  auto z = RemoteContract::TryTime("2026-01-02T03:04:05Z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->utc, time_point_cast<Ticks>(base));
  EXPECT_EQ(z->offset, minutes(0));
  auto fraction = RemoteContract::TryTime("2026-01-02T03:04:05.6789012Z");
  ASSERT_TRUE(fraction);
  EXPECT_EQ(fraction->utc, time_point_cast<Ticks>(base) + Ticks(6789012));
  EXPECT_EQ(fraction->RoundTrip(), "2026-01-02T03:04:05.6789012+00:00");
  auto offset = RemoteContract::TryTime("2026-01-02T05:04:05.5+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->utc, time_point_cast<Ticks>(base) + Ticks(5'000'000));
  EXPECT_EQ(offset->RoundTrip(), "2026-01-02T05:04:05.5000000+02:00");
  EXPECT_EQ(RemoteContract::TryTime("2026-01-02T03:04:05.123-05:30")->RoundTrip(),
            "2026-01-02T03:04:05.1230000-05:30");
  for (const char* refused :
       {"2026-01-02T03:04:05", "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05z",
        "2026-01-02T03:04:05 Z", " 2026-01-02T03:04:05Z", "2026-01-02T03:04:05.Z",
        "2026-01-02T03:04:05.12345678Z", "2026-02-30T03:04:05Z", "2026-01-02T24:00:00Z",
        "2026-01-02 03:04:05Z", "26-01-02T03:04:05Z", "2026-01-02T03:04:05+15:00"}) {
    EXPECT_FALSE(RemoteContract::TryTime(refused)) << refused;
  }
}

TEST(RemoteContract, RetryAfterSecondsForTheRelay) {
  using std::chrono::milliseconds;
  EXPECT_EQ(RemoteContract::RetryAfterSeconds(seconds(0)), 1);
  EXPECT_EQ(RemoteContract::RetryAfterSeconds(milliseconds(200)), 1);
  EXPECT_EQ(RemoteContract::RetryAfterSeconds(milliseconds(1200)), 2);
  EXPECT_EQ(RemoteContract::RetryAfterSeconds(std::chrono::minutes(10)), 300);
}

TEST(RetryAfter, ReadsDeltaSecondsOnly) {
  EXPECT_EQ(RetryAfter::Parse(" 120\t"), seconds(120));
  EXPECT_EQ(RetryAfter::Parse("0"), std::nullopt);
  EXPECT_EQ(RetryAfter::Parse("3600"), seconds(3600));
  EXPECT_EQ(RetryAfter::Parse("7200"), seconds(3600));
  EXPECT_EQ(RetryAfter::Parse("12345678901"), seconds(3600));
  EXPECT_EQ(RetryAfter::Parse("-5"), std::nullopt);
  EXPECT_EQ(RetryAfter::Parse("1.5"), std::nullopt);
  EXPECT_EQ(RetryAfter::Parse("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
  EXPECT_EQ(RetryAfter::Parse(""), std::nullopt);
  const std::vector<std::string> once{"30"}, twice{"30", "30"}, none;
  EXPECT_EQ(RetryAfter::Parse(once), seconds(30));
  EXPECT_EQ(RetryAfter::Parse(twice), std::nullopt);
  EXPECT_EQ(RetryAfter::Parse(none), std::nullopt);
}

TEST(RemoteContract, AbsoluteFormsAndAuthorities) {
  auto a = ParseAbsoluteAddress("HTTPS://API.Example.com:443/");
  EXPECT_EQ(AbsoluteForm(*a), "https://api.example.com/");
  EXPECT_EQ(AuthorityOf(*a), "api.example.com");
  auto b = ParseAbsoluteAddress("https://127.0.0.1:8443");
  EXPECT_EQ(AbsoluteForm(*b), "https://127.0.0.1:8443/");
  EXPECT_EQ(AuthorityOf(*b), "127.0.0.1:8443");
  auto c = ParseAbsoluteAddress("wss://[::1]:9/x");
  EXPECT_EQ(AuthorityOf(*c), "[::1]:9");
}

}  // namespace
}  // namespace trd::daemon::remote
