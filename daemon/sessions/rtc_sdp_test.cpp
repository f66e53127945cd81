#include "daemon/sessions/rtc_sdp.h"

#include <gtest/gtest.h>

#include <string>

namespace trd::daemon::sessions {
namespace {

// An offer as webrtcbin 1.22 makes it for the session: the video section
// (payload 96 with its retransmission payload 97) and the data channels.
constexpr std::string_view kEngineOffer =
    "v=0\r\n"
    "o=- 8997602399159453379 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=ice-options:trickle\r\n"
    "a=group:BUNDLE video application0\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:eWO7CWw8ixB6+Hgjgo1ANkkILOsz/6MP\r\n"
    "a=ice-pwd:wOSGN8wKcU/+xaZAgkElINMFSjbCDhoj\r\n"
    "a=rtcp-mux\r\n"
    "a=rtcp-rsize\r\n"
    "a=sendonly\r\n"
    "a=rtpmap:96 H264/90000\r\n"
    "a=rtcp-fb:96 nack\r\n"
    "a=rtcp-fb:96 nack pli\r\n"
    "a=rtcp-fb:96 ccm fir\r\n"
    "a=rtcp-fb:96 transport-cc\r\n"
    "a=mid:video\r\n"
    "a=fmtp:96 packetization-mode=1;profile-level-id=42e028;level-asymmetry-allowed=1\r\n"
    "a=rtpmap:97 rtx/90000\r\n"
    "a=fmtp:97 apt=96\r\n"
    "a=ssrc-group:FID 4242 2115293528\r\n"
    "a=ssrc:4242 msid:tovan-remote-desktop webrtctransceiver0\r\n"
    "a=ssrc:4242 cname:user3532868286@host-d5924e66\r\n"
    "a=ssrc:2115293528 msid:tovan-remote-desktop webrtctransceiver0\r\n"
    "a=ssrc:2115293528 cname:user3532868286@host-d5924e66\r\n"
    "a=fingerprint:sha-256 "
    "07:74:79:DF:8B:C9:DC:C6:47:68:DB:63:62:EA:68:1F:EE:11:8A:64:BB:7A:A1:63:4B:FD:63:00:15:21:B8:"
    "B2\r\n"
    "a=rtcp-mux-only\r\n"
    "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=setup:actpass\r\n"
    "a=ice-ufrag:eWO7CWw8ixB6+Hgjgo1ANkkILOsz/6MP\r\n"
    "a=ice-pwd:wOSGN8wKcU/+xaZAgkElINMFSjbCDhoj\r\n"
    "a=bundle-only\r\n"
    "a=mid:application0\r\n"
    "a=sctp-port:5000\r\n"
    "a=fingerprint:sha-256 "
    "07:74:79:DF:8B:C9:DC:C6:47:68:DB:63:62:EA:68:1F:EE:11:8A:64:BB:7A:A1:63:4B:FD:63:00:15:21:B8:"
    "B2\r\n";

constexpr std::string_view kRemb = "a=rtcp-fb:96 goog-remb\r\n";
constexpr std::string_view kMaxMessage = "a=max-message-size:65536\r\n";

// `text` with `line` put in after the line that begins `after`.
std::string InsertAfter(std::string_view text, std::string_view after, std::string_view line) {
  std::string out(text);
  const size_t at = out.find("\r\n", out.find(after)) + 2;
  out.insert(at, line);
  return out;
}

const std::string kWithRemb = InsertAfter(kEngineOffer, "a=rtcp-fb:96 transport-cc", kRemb);
const std::string kAmended = InsertAfter(kWithRemb, "a=sctp-port:5000", kMaxMessage);

struct AmendCase {
  std::string name;
  std::string sdp;
  bool remb;
  int payload_type;
  std::string expected;
};

void PrintTo(const AmendCase& c, std::ostream* os) { *os << c.name; }

class AmendOfferTable : public testing::TestWithParam<AmendCase> {};

TEST_P(AmendOfferTable, PutsInWhatTheEngineLeavesOut) {
  const auto& c = GetParam();
  const std::string amended = AmendOffer(c.sdp, c.remb, c.payload_type, 65536);
  EXPECT_EQ(amended, c.expected);
  // A second pass changes nothing.
  EXPECT_EQ(AmendOffer(amended, c.remb, c.payload_type, 65536), amended);
}

INSTANTIATE_TEST_SUITE_P(
    Offers, AmendOfferTable,
    testing::Values(
        // REMB after the payload type's last feedback line; the message
        // limit after the SCTP port.
        AmendCase{"engine offer", std::string(kEngineOffer), true, 96, kAmended},
        AmendCase{"without REMB", std::string(kEngineOffer), false, 96,
                  InsertAfter(kEngineOffer, "a=sctp-port:5000", kMaxMessage)},
        AmendCase{"amended already", kAmended, true, 96, kAmended},
        // Feedback lines of another payload type don't place REMB.
        AmendCase{"no feedback for the payload type", std::string(kEngineOffer), true, 100,
                  InsertAfter(kEngineOffer, "a=sctp-port:5000", kMaxMessage)},
        // Bare LF line ends and empty lines, no final line end.
        AmendCase{"LF only", "v=0\n\nm=video 9 RTP/SAVPF 96\na=rtcp-fb:96 nack\n\na=mid:0", true,
                  96,
                  "v=0\r\nm=video 9 RTP/SAVPF 96\r\na=rtcp-fb:96 nack\r\n"
                  "a=rtcp-fb:96 goog-remb\r\na=mid:0\r\n"},
        // A video section alone gets no message limit.
        AmendCase{"no data channels", "m=video 9 RTP/SAVPF 96\r\na=rtcp-fb:96 nack pli\r\n", false,
                  96, "m=video 9 RTP/SAVPF 96\r\na=rtcp-fb:96 nack pli\r\n"},
        AmendCase{"empty", "", true, 96, ""}));

TEST(MidsOf, NamesEachSectionInOrder) {
  EXPECT_EQ(MidsOf(kEngineOffer), (std::vector<std::string>{"video", "application0"}));
  EXPECT_EQ(MidsOf(kAmended), (std::vector<std::string>{"video", "application0"}));
  // A section without a mid has an empty one; a mid before any section
  // belongs to none.
  EXPECT_EQ(MidsOf("v=0\na=mid:session\nm=audio 9 RTP/AVP 0\nm=video 9 RTP/AVP 96\na=mid:1\n"),
            (std::vector<std::string>{"", "1"}));
  EXPECT_TRUE(MidsOf("v=0\r\n").empty());
}

TEST(ExtensionIdOf, ReadsTheIdOfTheNamedExtension) {
  constexpr const char* kUri = "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
  const struct {
    const char* sdp;
    int id;
  } cases[] = {
      {"m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=extmap:3 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
       "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n",
       5},
      // A direction after the id, attributes after the name.
      {"a=extmap:7/sendrecv http://www.webrtc.org/experiments/rtp-hdrext/playout-delay x\n", 7},
      // Another extension, a name that only begins like it, no id, an id beyond the one-byte
      // form, an id that isn't a number.
      {"a=extmap:5 urn:ietf:params:rtp-hdrext:toffset\r\n", 0},
      {"a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay-2\r\n", 0},
      {"a=extmap: http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 0},
      {"a=extmap:15 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 0},
      {"a=extmap:x http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtensionIdOf(c.sdp, kUri), c.id) << c.sdp;
}

TEST(WithoutAttributePrefix, TakesCandidatesInEitherForm) {
  const std::string bare = "candidate:1 1 UDP 2015363327 127.0.0.1 42001 typ host";
  EXPECT_EQ(WithoutAttributePrefix("a=" + bare), bare);
  EXPECT_EQ(WithoutAttributePrefix(bare), bare);
  EXPECT_EQ(WithoutAttributePrefix("a="), "");
  EXPECT_EQ(WithoutAttributePrefix(""), "");
}

TEST(NamesMdnsHost, ReadsTheAddressField) {
  const struct {
    const char* candidate;
    bool mdns;
  } cases[] = {
      {"candidate:2227066302 1 udp 2113937151 8aa4b0df-e8ec-4eb1-b853-9ad6fe6caa53.local 37739 "
       "typ host generation 0",
       true},
      {"candidate:1 1 UDP 2113937151 Host-Name.LOCAL 5000 typ host", true},
      {"candidate:1 1 udp 2113937151 10.0.0.7 5000 typ host", false},
      {"candidate:1 1 udp 1677729535 203.0.113.9 5000 typ srflx raddr x.local rport 0", false},
      // ".local" elsewhere than in the address, or no address at all.
      {"candidate:x.local 1 udp 2113937151 10.0.0.7 5000 typ host", false},
      {"candidate:1 1 udp 2113937151", false},
      {"candidate:1 1 udp 2113937151 .local 5000 typ host", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(NamesMdnsHost(c.candidate), c.mdns) << c.candidate;
}

}  // namespace
}  // namespace trd::daemon::sessions
