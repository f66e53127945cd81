#include "platform/encoder/rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace trd::platform::encoder {
namespace {

constexpr int kMacroblocks = 8160;  // 1920x1080
constexpr int kSlices = 4;

// An encoder as the rate control sees one: a coded macroblock takes `inter` bits at quantiser
// 26 (twice as many 6 steps finer), a key frame's `intra`, and a picture finer than the one
// before refines every macroblock of the screen at `refine` each; what comes out strays from
// that by up to `noise` either way, the same way on every run.
struct Encoder {
  double inter = 300, intra = 900, refine = 60, noise = 0;
  uint32_t seed = 1;
  int last_qp = -1;

  size_t Bytes(int qp, int coded, bool key) {
    const double scale = std::exp2((26.0 - qp) / 6);
    double bits = kSlices * 150.0;
    if (key) {
      bits += kMacroblocks * intra * scale;
    } else {
      bits += coded * inter * scale;
      if (last_qp >= 0 && qp < last_qp) bits += kMacroblocks * refine * scale;
    }
    seed = seed * 1664525u + 1013904223u;
    const double stray = 1 + noise * ((seed >> 8) / double(1 << 24) * 2 - 1);
    last_qp = qp;
    return static_cast<size_t>(bits * stray / 8);
  }
};

struct Picture {
  double time;
  std::optional<int> qp;
  size_t bytes = 0;
};

// A stream of `count` pictures `interval` apart from `start`, each coding `coded` macroblocks,
// the first a key frame where `key_first`.
std::vector<Picture> Stream(RateControl& rc, Encoder& encoder, double start, double interval,
                            int count, int coded, bool key_first = false) {
  std::vector<Picture> pictures;
  for (int i = 0; i < count; ++i) {
    Picture p{start + i * interval, std::nullopt};
    const bool key = key_first && i == 0;
    p.qp = rc.Plan(p.time, coded, key);
    if (p.qp) {
      p.bytes = encoder.Bytes(*p.qp, coded, key);
      rc.Encoded(p.bytes);
    }
    pictures.push_back(p);
  }
  return pictures;
}

RateControl Control(int64_t bitrate, int frame_rate, bool limit = true) {
  RateControl rc(kMacroblocks, kSlices);
  rc.SetBitrate(bitrate);
  rc.SetFrameRate(frame_rate);
  if (limit) rc.SetRateLimit(DataRateLimit{bitrate * 1.5 / 8, 1.0});
  return rc;
}

// The most bytes of any window of `seconds` that ends at a picture.
double MostInAWindow(const std::vector<Picture>& pictures, double seconds) {
  double most = 0;
  for (size_t end = 0; end < pictures.size(); ++end) {
    double sum = 0;
    for (size_t i = 0; i <= end; ++i)
      if (pictures[i].time > pictures[end].time - seconds) sum += pictures[i].bytes;
    most = std::max(most, sum);
  }
  return most;
}

double BitsPerSecond(const std::vector<Picture>& pictures, double from, double to) {
  double bits = 0;
  for (const Picture& p : pictures)
    if (p.time >= from && p.time < to) bits += p.bytes * 8.0;
  return bits / (to - from);
}

// A screen where little changes, after its key frame: the level comes down to the finest in
// steps, each a settled while after the last and no more than a step at a time, and then every
// picture has the same quantiser, so the encoder skips what didn't change without a look.
TEST(RateControl, LittleChangingComesDownToTheFinestLevelInStepsAndStaysThere) {
  RateControl rc = Control(8'000'000, 60);
  Encoder encoder{30};
  auto pictures = Stream(rc, encoder, 0, 1.0 / 60, 600, 300, /*key_first=*/true);
  ASSERT_TRUE(pictures[0].qp);
  EXPECT_GT(*pictures[0].qp, RateControl::kMinQp);
  int steps = 0;
  double last_step = 0;
  for (size_t i = 1; i < pictures.size(); ++i) {
    ASSERT_TRUE(pictures[i].qp) << i;
    const int before = *pictures[i - 1].qp, after = *pictures[i].qp;
    if (after < before) {
      ++steps;
      EXPECT_LE(before - after, RateControl::kRefineStep);
      EXPECT_GE(pictures[i].time - last_step, RateControl::kSettle - 1e-9);
      last_step = pictures[i].time;
    }
    EXPECT_LE(after, before) << "a screen changing no more needs no coarser quantiser";
  }
  EXPECT_GE(steps, 1);
  for (size_t i = 180; i < pictures.size(); ++i) EXPECT_EQ(*pictures[i].qp, RateControl::kMinQp);
  EXPECT_LT(BitsPerSecond(pictures, 3, 10), 8'000'000 * 0.5);
}

// Content that the rate can't afford at the finest level: the average keeps to the bit rate
// (whatever a macroblock costs, learnt from what came out), the quantiser holds steady, and a
// lower rate makes it coarser at once.
TEST(RateControl, ExpensiveContentKeepsTheAverageRateAndFollowsItDown) {
  const struct {
    double inter;
    int frame_rate;
  } cases[] = {{30, 30}, {12, 60}, {60, 60}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inter << " bits, " << c.frame_rate << " fps");
    RateControl rc = Control(4'000'000, c.frame_rate);
    Encoder encoder{c.inter, 900, 60, 0.2};
    const double interval = 1.0 / c.frame_rate;
    auto pictures = Stream(rc, encoder, 0, interval, c.frame_rate * 8, kMacroblocks, true);
    const double rate = BitsPerSecond(pictures, 2, 8);
    EXPECT_GT(rate, 4'000'000 * 0.8);
    EXPECT_LT(rate, 4'000'000 * 1.1);
    int lowest = 99, highest = 0;
    for (const Picture& p : pictures)
      if (p.time >= 5) {
        ASSERT_TRUE(p.qp);
        lowest = std::min(lowest, *p.qp);
        highest = std::max(highest, *p.qp);
      }
    EXPECT_LE(highest - lowest, 2);
    // Half the rate (and its limit, which the last second's pictures may fill for a while).
    rc.SetBitrate(2'000'000);
    rc.SetRateLimit(DataRateLimit{2'000'000 * 1.5 / 8, 1.0});
    auto lower = Stream(rc, encoder, 8, interval, c.frame_rate * 4, kMacroblocks);
    EXPECT_LT(BitsPerSecond(lower, 9, 12), 2'000'000 * 1.1);
    for (const Picture& p : lower)
      if (p.time >= 9) {
        ASSERT_TRUE(p.qp);
        EXPECT_GE(*p.qp, std::min(RateControl::kMaxQp, lowest + 3));
      }
  }
}

// Pictures that change the whole screen between ones that change little (scrolling beside a
// clock): the level the whole screen needs holds, with no step down and back up between them.
TEST(RateControl, AlternatingNeedsHoldTheLevel) {
  RateControl rc = Control(2'500'000, 60);
  Encoder encoder{60};
  std::vector<Picture> pictures;
  for (int i = 0; i < 300; ++i) {
    const double time = i / 60.0;
    const int coded = i % 2 == 0 ? kMacroblocks : 40;
    auto p = Stream(rc, encoder, time, 1, 1, coded, i == 0);
    pictures.push_back(p[0]);
  }
  int raised = 0, lowered = 0;
  for (size_t i = 120; i < pictures.size(); ++i) {
    raised += *pictures[i].qp > *pictures[i - 1].qp;
    lowered += *pictures[i].qp < *pictures[i - 1].qp;
  }
  EXPECT_EQ(raised, 0);
  EXPECT_LE(lowered, 2);
  EXPECT_LT(BitsPerSecond(pictures, 2, 5), 2'500'000 * 1.1);
}

// Key frames asked for again and again, bursts of whole-screen changes and what comes out
// straying far from what was expected: no window of the data-rate limit holds more than it
// allows; a picture the window has no room for waits (none) rather than going over, and one that
// could never fit goes out at the coarsest quantiser instead of waiting for ever.
TEST(RateControl, NoWindowHoldsMoreThanTheLimit) {
  for (double noise : {0.0, 0.4}) {
    SCOPED_TRACE(noise);
    RateControl rc = Control(1'000'000, 30);
    Encoder encoder{200, 600, 60, noise, 7};
    std::vector<Picture> pictures;
    for (int i = 0; i < 300; ++i) {
      const double time = i / 30.0;
      const bool key = i == 0 || i == 90 || i == 93 || i == 96 || i == 200;
      const int coded = (i / 20) % 2 == 0 ? kMacroblocks : 200;
      auto p = Stream(rc, encoder, time, 1, 1, coded, key);
      pictures.push_back(p[0]);
    }
    EXPECT_LE(MostInAWindow(pictures, 1.0), 1'000'000 * 1.5 / 8);
    // Each run of changes gets pictures through.
    for (int run = 0; run < 15; ++run) {
      int sent = 0;
      for (int i = run * 20; i < run * 20 + 20; ++i) sent += pictures[i].qp.has_value();
      EXPECT_GE(sent, 3) << run;
    }
  }
  // A limit too small for even the coarsest key frame of this screen.
  RateControl rc = Control(100'000, 30);
  Encoder encoder{600, 4000};
  auto pictures = Stream(rc, encoder, 0, 1.0 / 30, 3, 100, true);
  ASSERT_TRUE(pictures[0].qp);
  EXPECT_EQ(*pictures[0].qp, RateControl::kMaxQp);
  EXPECT_FALSE(pictures[1].qp) << "the next picture waits for room";
}

}  // namespace
}  // namespace trd::platform::encoder
