#include "daemon/sessions/rtc_ice_servers.h"

#include <gtest/gtest.h>

#include "daemon/sessions/rtc_exception.h"

namespace trd::daemon::sessions {
namespace {

struct UrlCase {
  std::string url;
  std::string username;
  std::string credential;
  std::string expected;  // empty: left out
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class IceUrlConversion : public testing::TestWithParam<UrlCase> {};

TEST_P(IceUrlConversion, ConvertsOrLeavesOut) {
  const auto& c = GetParam();
  auto result = RtcIceServers::From({RtcIceServer{{c.url}, c.username, c.credential}});
  if (c.expected.empty()) {
    EXPECT_TRUE(result.Urls.empty()) << result.Urls[0];
    EXPECT_EQ(result.LeftOut, 1);
  } else {
    ASSERT_EQ(result.Urls.size(), 1u);
    EXPECT_EQ(result.Urls[0], c.expected);
    EXPECT_EQ(result.LeftOut, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, IceUrlConversion,
    testing::Values(
        UrlCase{"stun:stun.example.net:3478", "u", "c", "stun://stun.example.net:3478"},
        UrlCase{"stun:192.0.2.1", "", "", "stun://192.0.2.1"},
        UrlCase{"stun:stun.example.net?transport=udp", "", "", ""},
        UrlCase{"stun:stun.example.net?", "", "", ""},
        UrlCase{"turn:turn.example.net:3478?transport=udp", "user", "pass",
                "turn://user:pass@turn.example.net:3478?transport=udp"},
        UrlCase{"turn:turn.example.net?transport=tcp", "user", "pass",
                "turn://user:pass@turn.example.net?transport=tcp"},
        UrlCase{"turn:turn.example.net?transport=sctp", "user", "pass", ""},
        UrlCase{"turns:turn.example.net:443?transport=tcp", "user", "pass",
                "turns://user:pass@turn.example.net:443"},
        UrlCase{"turns:turn.example.net:443?transport=udp", "user", "pass", ""},
        UrlCase{"turn:turn.example.net", "", "pass", ""},
        UrlCase{"turn:turn.example.net", "user", "", ""},
        UrlCase{"turn:turn.example.net", "a user", "p@ss:/é~",
                "turn://a%20user:p%40ss%3A%2F%C3%A9~@turn.example.net"},
        UrlCase{"stun:[2001:db8::1]:3478", "", "", ""}, UrlCase{"stun:2001:db8::1", "", "", ""},
        UrlCase{"stun:host.example:0", "", "", ""}, UrlCase{"stun:host.example:65536", "", "", ""},
        UrlCase{"stun:host.example:65535", "", "", "stun://host.example:65535"},
        UrlCase{"stun:host.example:034780", "", "", ""}, UrlCase{"stun:host.example:", "", "", ""},
        UrlCase{"STUN:host.example", "", "", ""}, UrlCase{"http://host.example", "", "", ""},
        UrlCase{"host.example", "", "", ""}, UrlCase{"stun:", "", "", ""},
        UrlCase{"stun:bad_host.example", "", "", ""}, UrlCase{"stun:256.1.1.1", "", "", ""}));

TEST(IceServers, KeepsOrderAndCountsOnlyWhatCantBeUsed) {
  auto result = RtcIceServers::From({
      RtcIceServer{{"stun:a.example:3478", "turn:t.example?transport=udp", "ftp:x"}, "u", "c"},
      RtcIceServer{{"stun:b.example", "turns:t.example"}, "u2", "c2"},
  });
  EXPECT_EQ(result.Urls,
            (std::vector<std::string>{"stun://a.example:3478", "turn://u:c@t.example?transport=udp",
                                      "stun://b.example", "turns://u2:c2@t.example"}));
  // The unknown scheme only: a second STUN server is usable.
  EXPECT_EQ(result.LeftOut, 1);
  EXPECT_EQ(RtcIceServers::From({}), RtcIceServerUrls{});
}

TEST(RtcException, NamesTheCallTheDescriptionAndTheCode) {
  EXPECT_STREQ(RtcException("set-remote-description", -1).what(),
               "set-remote-description failed: invalid argument (-1).");
  EXPECT_STREQ(RtcException("x", -2).what(), "x failed: runtime error (-2).");
  EXPECT_STREQ(RtcException("x", -3).what(), "x failed: not available (-3).");
  EXPECT_STREQ(RtcException("x", -4).what(), "x failed: buffer too small (-4).");
  EXPECT_STREQ(RtcException("x", -7).what(), "x failed: unknown error (-7).");
  EXPECT_EQ(RtcException("x", -2).Code(), -2);
  EXPECT_STREQ(RtcException("The data channel input couldn't be set up.").what(),
               "The data channel input couldn't be set up.");
}

}  // namespace
}  // namespace trd::daemon::sessions
