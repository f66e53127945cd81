#include "daemon/sessions/rtc_rtcp.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trd::daemon::sessions {
namespace {

constexpr uint32_t kTrack = 0x01234567;

std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

struct FeedbackCase {
  std::string name;
  std::string packet;  // one RTCP feedback packet, in hexadecimal
  bool remb_wanted;
  std::optional<RtcTrackEvent> expected;
};

void PrintTo(const FeedbackCase& c, std::ostream* os) { *os << c.name; }

class VideoFeedbackTable : public testing::TestWithParam<FeedbackCase> {};

// The engine hands over a feedback packet's type, format and media SSRC
// read from its header, and its FCI.
TEST_P(VideoFeedbackTable, ReadsWhatTheViewerAsks) {
  const auto& c = GetParam();
  const auto packet = FromHex(c.packet);
  ASSERT_GE(packet.size(), 12u);
  const uint32_t media_ssrc = uint32_t(packet[8]) << 24 | uint32_t(packet[9]) << 16 |
                              uint32_t(packet[10]) << 8 | packet[11];
  const std::span<const uint8_t> fci(packet.data() + 12, packet.size() - 12);
  EXPECT_EQ(ReadVideoFeedback(packet[1], packet[0] & 0x1f, media_ssrc, fci, kTrack, c.remb_wanted),
            c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Packets, VideoFeedbackTable,
    testing::Values(
        // As Chromium sends them.
        FeedbackCase{"PLI", "81ce00020000000101234567", true, RtcKeyframeRequested{}},
        FeedbackCase{"REMB", "8fce0005000000010000000052454d420107a11001234567", true,
                     RtcBitrateEstimated{475680}},
        FeedbackCase{"REMB unwanted", "8fce0005000000010000000052454d420107a11001234567", false,
                     std::nullopt},
        FeedbackCase{"PLI for another track", "81ce00020000000107654321", true, std::nullopt},
        // A FIR names the track in its FCI and leaves the media SSRC zero.
        FeedbackCase{"FIR",
                     "84ce0004000000010000000001234567"
                     "01000000",
                     true, RtcKeyframeRequested{}},
        // A generic NACK shares the PLI's format number in another packet type.
        FeedbackCase{"NACK",
                     "81cd00030000000101234567"
                     "00050000",
                     true, std::nullopt},
        FeedbackCase{"application feedback other than REMB",
                     "8fce000400000001000000004142434401000001", true, std::nullopt},
        FeedbackCase{"truncated REMB", "8fce0003000000010000000052454d4201", true, std::nullopt},
        // A rate of zero asks for nothing, whatever its exponent.
        FeedbackCase{"REMB of zero", "8fce0005000000010000000052454d4201a0000001234567", true,
                     std::nullopt}));

TEST(RembBitrate, ScalesTheMantissaAndCapsAt32Bits) {
  struct Case {
    const char* fci;
    uint32_t expected;
  };
  for (const auto& c : {
           Case{"52454d420107a11001234567", 475680},       // 237,840 x 2
           Case{"52454d420103ffff01234567", 262143},       // the largest mantissa alone
           Case{"52454d42013bffff01234567", 4294950912u},  // x 2^14 still fits
           Case{"52454d42013fffff01234567", UINT32_MAX},   // x 2^15 doesn't
           Case{"52454d4201fc000101234567", UINT32_MAX},   // the largest exponent
           Case{"52454d4201", 0},
           Case{"", 0},
       }) {
    EXPECT_EQ(RembBitrate(FromHex(c.fci)), c.expected) << c.fci;
  }
}

}  // namespace
}  // namespace trd::daemon::sessions
