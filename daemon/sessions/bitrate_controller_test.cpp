#include "daemon/sessions/bitrate_controller.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trd::daemon::sessions {
namespace {

using namespace std::chrono_literals;
using Instant = BitrateController::Instant;

// A manual monotonic clock: an arbitrary origin and steps under the test's control.
struct ManualClock {
  Instant now = Instant{} + 1000h;
  Instant Advance(std::chrono::nanoseconds d) { return now += d; }
};

BitrateController Make(uint32_t start = 4'000'000, uint32_t ceiling = 8'000'000,
                       uint32_t fps = 30) {
  return BitrateController(start, ceiling, fps,
                           BitrateTunings::Uniform(BitrateTuning::Responsive()));
}

TEST(BitrateController, CreationAndFrameRateSteps) {
  EXPECT_EQ(Make().Target(), (VideoTarget{4'000'000, 30}));
  EXPECT_EQ(Make(4'000'000, 0, 30).Target(), (VideoTarget{100'000, 10}));
  EXPECT_EQ(Make(4'000'000, 8'000'000, 0).Target().FrameRate, 1u);
  EXPECT_EQ(Make(4'000'000, 80'000'000, 90).Target(), (VideoTarget{4'000'000, 60}));
  const std::tuple<uint32_t, uint32_t, uint32_t> table[] = {
      {1'500'000, 30, 15}, {900'000, 30, 10},   {2'000'001, 30, 30}, {1'500'000, 12, 12},
      {900'000, 12, 10},   {1'000'000, 30, 10}, {2'000'000, 30, 15}};
  for (auto [b, m, f] : table) EXPECT_EQ(BitrateController::FrameRateFor(b, m), f) << b << " " << m;
  EXPECT_TRUE(BitrateTunings::Uniform(BitrateTuning::Responsive()).ReadRemb());
  BitrateTuning no_remb = BitrateTuning::Responsive();
  no_remb.RembShare.reset();
  EXPECT_FALSE(BitrateTunings::Uniform(no_remb).ReadRemb());
}

TEST(BitrateController, CongestionBacksOffAtMostOncePerSecond) {
  ManualClock clock;
  auto c = Make();
  EXPECT_FALSE(c.OnReport(0.05, std::nullopt, clock.now).has_value());  // 5 % is congestion
  auto t = c.OnReport(0.05, std::nullopt, clock.Advance(500ms));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (VideoTarget{3'200'000, 30}));
  // The back-off ended the run; a new run needs 0.5 s and a second since.
  EXPECT_FALSE(c.OnReport(0.2, std::nullopt, clock.Advance(100ms)).has_value());
  EXPECT_FALSE(c.OnReport(0.2, std::nullopt, clock.Advance(450ms)).has_value());
  t = c.OnReport(0.2, std::nullopt, clock.Advance(450ms));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->BitrateBps, 2'560'000u);
  // Loss between clean and congested ends a congested run.
  EXPECT_FALSE(c.OnReport(0.05, std::nullopt, clock.Advance(2s)).has_value());
  EXPECT_FALSE(c.OnReport(0.03, std::nullopt, clock.Advance(400ms)).has_value());
  EXPECT_FALSE(c.OnReport(0.05, std::nullopt, clock.Advance(200ms)).has_value());
}

TEST(BitrateController, BackOffFloorAndProportionalTuning) {
  ManualClock clock;
  auto c = Make(100'001, 8'000'000, 30);
  c.OnReport(1, std::nullopt, clock.now);
  EXPECT_EQ(c.OnReport(1, std::nullopt, clock.Advance(500ms))->BitrateBps, 100'000u);
  c.OnReport(1, std::nullopt, clock.Advance(2s));
  EXPECT_FALSE(c.OnReport(1, std::nullopt, clock.Advance(500ms)).has_value());

  BitrateTuning to_loss = BitrateTuning::Responsive();
  to_loss.BackOffToLoss = true;
  BitrateController p(4'000'000, 8'000'000, 30, BitrateTunings::Uniform(to_loss));
  p.OnReport(0.1, std::nullopt, clock.Advance(1s));
  EXPECT_EQ(p.OnReport(0.1, std::nullopt, clock.Advance(500ms))->BitrateBps,
            3'200'000u);  // at most 0.8
  p.OnReport(0.7, std::nullopt, clock.Advance(2s));
  EXPECT_EQ(p.OnReport(0.7, std::nullopt, clock.Advance(500ms))->BitrateBps,
            1'600'000u);  // at least 0.5
}

TEST(BitrateController, CleanRunsGrowToTheCeiling) {
  ManualClock clock;
  auto c = Make(100'000, 120'000, 30);
  EXPECT_FALSE(c.OnReport(0.02, std::nullopt, clock.now).has_value());  // 2 % is clean
  EXPECT_FALSE(c.OnReport(0, std::nullopt, clock.Advance(4s)).has_value());
  auto t = c.OnReport(0, std::nullopt, clock.Advance(1s));
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->BitrateBps, 108'000u);
  c.OnReport(0, std::nullopt, clock.Advance(5s));
  EXPECT_EQ(c.Target().BitrateBps, 116'640u);
  c.OnReport(0, std::nullopt, clock.Advance(5s));
  EXPECT_EQ(c.Target().BitrateBps, 120'000u);
  // Not a number and out-of-range loss are clamped.
  EXPECT_FALSE(c.OnReport(std::nan(""), std::nullopt, clock.Advance(5s)).has_value());
  c.OnReport(-1, std::nullopt, clock.Advance(1s));

  // A raised frame-rate limit takes effect at the next clean interval.
  auto d = Make(4'000'000, 4'000'000, 30);
  EXPECT_EQ(d.SetCeilings(4'000'000, 20, clock.now), (VideoTarget{4'000'000, 20}));
  EXPECT_FALSE(d.SetCeilings(4'000'000, 60, clock.now).has_value());
  d.OnReport(0, std::nullopt, clock.Advance(1s));
  EXPECT_EQ(d.OnReport(0, std::nullopt, clock.Advance(5s)), (VideoTarget{4'000'000, 60}));
}

TEST(BitrateController, LoweredCeilingAppliesAtOnceRaisedOneStepByStep) {
  ManualClock clock;
  auto c = Make();
  EXPECT_EQ(c.SetCeilings(1'500'000, 30, clock.now), (VideoTarget{1'500'000, 15}));
  EXPECT_FALSE(c.SetCeilings(8'000'000, 30, clock.Advance(1s)).has_value());
  c.OnReport(0, std::nullopt, clock.Advance(1s));
  EXPECT_EQ(c.OnReport(0, std::nullopt, clock.Advance(5s))->BitrateBps, 1'620'000u);
}

TEST(BitrateController, RembDropConfirmedByCongestionCapsTheBitrate) {
  ManualClock clock;
  auto c = Make();
  // Congestion lasting 0.5 s: seen now.
  c.OnReport(0.1, std::nullopt, clock.now);
  c.OnReport(0.1, std::nullopt, clock.Advance(500ms));
  ASSERT_EQ(c.Target().BitrateBps, 3'200'000u);
  EXPECT_FALSE(c.OnRemb(1'000'000, clock.Advance(1s)).has_value());
  auto t = c.OnRemb(850'000, clock.Advance(1s));  // congestion seen 2 s earlier
  EXPECT_EQ(c.RembCeiling(), 722'500u);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, (VideoTarget{722'500, 10}));
  // A rising estimate lifts the REMB ceiling.
  EXPECT_FALSE(c.OnRemb(1'000'000, clock.Advance(1s)).has_value());
  EXPECT_FALSE(c.RembCeiling().has_value());
}

TEST(BitrateController, RembDropWaitsForCongestionWithinThreeSeconds) {
  ManualClock clock;
  auto c = Make();
  c.OnRemb(5'000'000, clock.now);
  EXPECT_FALSE(c.OnRemb(4'000'000, clock.Advance(100ms)).has_value());  // pending
  EXPECT_FALSE(c.RembCeiling().has_value());
  c.OnReport(0.1, std::nullopt, clock.Advance(1s));
  auto t = c.OnReport(0.1, std::nullopt, clock.Advance(500ms));  // confirms the drop
  EXPECT_EQ(c.RembCeiling(), 3'400'000u);
  ASSERT_TRUE(t.has_value());
  // Capped at once; the back-off of the same report waits for the change spacing.
  EXPECT_EQ(t->BitrateBps, 3'400'000u);

  // A drop older than 3 s is no longer taken.
  auto d = Make();
  d.OnRemb(5'000'000, clock.now);
  d.OnRemb(4'000'000, clock.Advance(100ms));
  d.OnReport(0.1, std::nullopt, clock.Advance(3s));
  d.OnReport(0.1, std::nullopt, clock.Advance(500ms));
  EXPECT_FALSE(d.RembCeiling().has_value());

  // Without a REMB share estimates are ignored, and an encoder change to such
  // a tuning forgets the REMB state.
  BitrateTuning no_remb = BitrateTuning::Responsive();
  no_remb.RembShare.reset();
  BitrateController e(
      4'000'000, 8'000'000, 30,
      BitrateTunings{no_remb, BitrateTuning::Responsive(), BitrateTuning::Responsive()});
  e.OnRemb(1'000'000, clock.now);
  e.OnEncoder(EncoderKind::Hardware);
  EXPECT_FALSE(e.OnRemb(100'000, clock.Advance(1s)).has_value());
}

TEST(BitrateController, RoundTripQueueingAgainstTheMinuteMinimum) {
  ManualClock clock;
  auto c = Make();
  c.OnReport(0, 50ms, clock.now);
  // 199 ms above the minimum: clean.
  EXPECT_FALSE(c.OnReport(0, 249ms, clock.Advance(1s)).has_value());
  EXPECT_FALSE(c.OnReport(0, 250ms, clock.Advance(1s)).has_value());  // queueing starts a run
  EXPECT_EQ(c.OnReport(0, 250ms, clock.Advance(500ms))->BitrateBps, 3'200'000u);
  // After a minute the old minimum is forgotten.
  auto d = Make();
  d.OnReport(0, 50ms, clock.Advance(1s));
  d.OnReport(0, 300ms, clock.Advance(62s));
  EXPECT_FALSE(d.OnReport(0, 300ms, clock.Advance(600ms)).has_value());
}

// ---- RTCP ----

std::vector<uint8_t> ReceiverReport(uint8_t version_bits,
                                    std::vector<std::array<uint32_t, 4>> blocks,
                                    int extra_length = 0) {
  std::vector<uint8_t> p;
  auto put32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) p.push_back(uint8_t(v >> s));
  };
  const int words = 1 + 6 * int(blocks.size()) + extra_length;
  p.push_back(uint8_t(version_bits << 6 | blocks.size()));
  p.push_back(201);
  p.push_back(uint8_t(words >> 8));
  p.push_back(uint8_t(words));
  put32(0xAAAA);  // reporter
  for (auto& b : blocks) {
    put32(b[0]);
    put32(b[1] << 24);  // fraction lost, cumulative 0
    put32(0);
    put32(0);
    put32(b[2]);
    put32(b[3]);
  }
  return p;
}

TEST(RtcpReceiverReports, ParsesBlocksForTheOwnSsrc) {
  auto packet = ReceiverReport(2, {{7, 64, 100, 200}, {8, 128, 0, 0}});
  auto sr = std::vector<uint8_t>{0x80, 200, 0, 6};  // a sender report without blocks
  sr.resize(28, 0);
  packet.insert(packet.begin(), sr.begin(), sr.end());
  auto blocks = RtcpReceiverReports::Parse(packet, 7);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (ReceiverReportBlock{7, 0.25, 100, 200}));
  EXPECT_TRUE(RtcpReceiverReports::Parse(ReceiverReport(1, {{7, 1, 1, 1}}), 7).empty());
  EXPECT_TRUE(RtcpReceiverReports::Parse(ReceiverReport(2, {{7, 1, 1, 1}}, 1), 7).empty());
  // A block count past the packet's size stops at the first block that doesn't fit.
  auto cut = ReceiverReport(2, {{7, 1, 1, 1}});
  cut[0] = 0x82;
  EXPECT_EQ(RtcpReceiverReports::Parse(cut, 7).size(), 1u);
  // Blocks read before a malformed packet stand.
  auto two = ReceiverReport(2, {{7, 1, 1, 1}});
  auto bad = ReceiverReport(1, {{7, 1, 1, 1}});
  two.insert(two.end(), bad.begin(), bad.end());
  EXPECT_EQ(RtcpReceiverReports::Parse(two, 7).size(), 1u);
}

TEST(RtcpReceiverReports, RoundTripFromNtpMiddle) {
  const auto epoch = std::chrono::system_clock::time_point{};  // 1970-01-01
  // 2,208,988,800 s after 1900, truncated to 16 bits of seconds.
  EXPECT_EQ(RtcpReceiverReports::NtpMiddle(epoch), uint32_t((2'208'988'800ull << 16) & 0xFFFFFFFF));
  EXPECT_EQ(RtcpReceiverReports::NtpMiddle(epoch + 500ms) - RtcpReceiverReports::NtpMiddle(epoch),
            32768u);
  const auto now = std::chrono::system_clock::now();
  const uint32_t middle = RtcpReceiverReports::NtpMiddle(now);
  ReceiverReportBlock block{1, 0, middle - 0x30000, 0x10000};  // sent 3 s ago, held 1 s
  EXPECT_EQ(RtcpReceiverReports::RoundTrip(block, now), std::chrono::nanoseconds(2s));
  block.LastSenderReport = 0;
  EXPECT_FALSE(RtcpReceiverReports::RoundTrip(block, now).has_value());
  block.LastSenderReport = middle - 0xA0001;
  block.DelaySinceLastSenderReport = 0;
  EXPECT_FALSE(RtcpReceiverReports::RoundTrip(block, now).has_value());
  block.LastSenderReport = middle + 5;  // d wraps
  EXPECT_FALSE(RtcpReceiverReports::RoundTrip(block, now).has_value());
}

}  // namespace
}  // namespace trd::daemon::sessions
