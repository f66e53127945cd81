#include "platform/screen/grab_pacing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace trd::platform::screen {
namespace {

using namespace std::chrono_literals;
using TimePoint = GrabPacing::TimePoint;

constexpr auto kInterval = std::chrono::duration_cast<GrabPacing::Duration>(1s) / 30;
const TimePoint kStart = TimePoint(1000s);

// What a grab finds: a picture of what stirred since the last grab, or nothing even then (a warm
// stream's grabs are pictures whatever they find); and whether the server had more to tell.
struct Finds {
  bool picture = true;
  bool settled = true;
};
constexpr Finds kPicture{true, true}, kNothingSettled{false, true}, kNothingUnsettled{false, false};

// A stream's pacing on a clock the test moves: every grab that falls due is made and ends at
// once with what `finds` says, and the times of the grabs are kept.
class Stream {
 public:
  explicit Stream(bool can_rest = true, GrabPacing::Duration interval = kInterval)
      : pacing_(interval, can_rest, kStart) {}
  // Runs the grabs due up to `until`.
  void RunUntil(TimePoint until) {
    while (pacing_.due() <= until) {
      const TimePoint at = std::max(now_, pacing_.due());
      now_ = at;
      const uint64_t stirs = pacing_.Began(at);
      grabs_.push_back(at);
      const bool picture = (finds.picture && stirred_) || pacing_.Warm(at);
      stirred_ = false;
      if (picture) pictures_.push_back(at);
      pacing_.Ended(at, at, stirs, picture, finds.settled, changed);
    }
    now_ = until;
  }
  void Stir(TimePoint at) {
    RunUntil(at);
    pacing_.Stirred(at);
    stirred_ = true;
  }
  GrabPacing& pacing() { return pacing_; }
  const std::vector<TimePoint>& grabs() const { return grabs_; }
  const std::vector<TimePoint>& pictures() const { return pictures_; }
  Finds finds = kPicture;
  // How much of the screen each picture changed.
  double changed = 0;

 private:
  GrabPacing pacing_;
  TimePoint now_ = kStart;
  bool stirred_ = false;
  std::vector<TimePoint> grabs_, pictures_;
};

// Where nothing tells of changes the stream looks once an interval, from its first grab on.
TEST(GrabPacing, TheFirstGrabComesAtOnceAndAnUntoldScreenIsLookedAtOnceAnInterval) {
  Stream stream(/*can_rest=*/false);
  stream.RunUntil(kStart + 10 * kInterval);
  ASSERT_EQ(stream.grabs().size(), 11u);
  EXPECT_EQ(stream.grabs()[0], kStart);
  for (size_t i = 1; i < stream.grabs().size(); ++i)
    EXPECT_EQ(stream.grabs()[i] - stream.grabs()[i - 1], kInterval);
}

// What stirs is grabbed at once while a credit is left, whatever its phase against the looks;
// past the burst it waits for the next credit.
TEST(GrabPacing, AChangeIsGrabbedAtOnceWhileTheBudgetAllows) {
  Stream stream;
  stream.finds = kNothingSettled;
  stream.RunUntil(kStart + 3s);  // resting
  ASSERT_TRUE(stream.pacing().resting());
  stream.finds = kPicture;
  const TimePoint change = kStart + 3s + 7ms;
  for (int i = 0; i < GrabPacing::kBurst + 1; ++i) stream.Stir(change + i * 1ms);
  stream.RunUntil(change + 5ms);
  std::vector<TimePoint> burst(stream.grabs().end() - GrabPacing::kBurst, stream.grabs().end());
  for (int i = 0; i < GrabPacing::kBurst; ++i) EXPECT_EQ(burst[i], change + i * 1ms) << i;
  // The third change waits for the credit the first grab's interval earns back.
  stream.RunUntil(change + kInterval + 1ms);
  EXPECT_EQ(stream.grabs().back(), change + kInterval);
}

// Content changing steadily below the frame rate (a film at 24 frames a second against a 30 fps
// stream) is grabbed as each change comes, at every phase; content changing faster than the
// frame rate gets no more grabs than the frame rate allows.
TEST(GrabPacing, TheBudgetHoldsTheAverageAndLetsSlowerContentThroughAtOnce) {
  const struct {
    GrabPacing::Duration period;
    bool each_at_once;
  } cases[] = {{std::chrono::duration_cast<GrabPacing::Duration>(1s) / 24, true},
               {std::chrono::duration_cast<GrabPacing::Duration>(1s) / 30, true},
               {2ms, false}};
  for (const auto& c : cases) {
    for (auto phase : {0ms, 5ms, 17ms, 29ms}) {
      SCOPED_TRACE(::testing::Message() << c.period.count() << " ns, phase " << phase.count());
      Stream stream;
      stream.RunUntil(kStart + 1s);
      const size_t before = stream.pictures().size();
      std::vector<TimePoint> changes;
      for (TimePoint at = kStart + 1s + phase; at < kStart + 11s; at += c.period) {
        stream.Stir(at);
        changes.push_back(at);
      }
      stream.RunUntil(kStart + 11s);
      const auto& pictures = stream.pictures();
      const double per_second = (pictures.size() - before) / 10.0;
      EXPECT_LE(per_second, 30.0 + GrabPacing::kBurst / 10.0);
      if (c.each_at_once) {
        for (TimePoint change : changes)
          EXPECT_TRUE(std::find(pictures.begin(), pictures.end(), change) != pictures.end())
              << "a change waited";
      } else {
        EXPECT_GE(per_second, 29.0);
      }
    }
  }
}

// Once warm, a grab after which nothing stirred with the server settled lets the stream rest:
// one look a second until something stirs, which is grabbed at once. Not settled, or where the
// stream cannot rest, it looks on once an interval.
TEST(GrabPacing, AStillScreenRestsUntilSomethingStirs) {
  const struct {
    bool can_rest;
    Finds finds;
    bool rests;
  } cases[] = {{true, kNothingSettled, true},
               {true, kNothingUnsettled, false},
               {false, kNothingSettled, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.can_rest << c.finds.picture << c.finds.settled);
    Stream stream(c.can_rest);
    stream.finds = c.finds;
    stream.RunUntil(kStart + 10s);
    EXPECT_EQ(stream.pacing().resting(), c.rests);
    // Warm for its first half second, the stream looks once an interval until then.
    const auto looks = stream.grabs().size();
    if (c.rests) {
      EXPECT_NEAR(static_cast<double>(looks), 16 + 9.5, 1.5);
    } else {
      EXPECT_NEAR(static_cast<double>(looks), 301, 2);
    }
    const TimePoint stir = kStart + 10s + 400ms;
    stream.Stir(stir);
    stream.RunUntil(stir + kInterval);
    EXPECT_TRUE(std::find(stream.grabs().begin(), stream.grabs().end(), stir) !=
                    stream.grabs().end() ||
                !c.rests)
        << "what stirred waited";
    EXPECT_GE(stream.grabs().back(), stir);
  }
}

// While a grab is on its way nothing more is grabbed; what stirred meanwhile is grabbed when it
// ends, and keeps the stream from resting.
TEST(GrabPacing, WhatStirsDuringAGrabIsGrabbedAfterIt) {
  GrabPacing pacing(kInterval, true, kStart);
  const uint64_t stirs = pacing.Began(kStart);
  pacing.Stirred(kStart + 1ms);
  EXPECT_EQ(pacing.due(), TimePoint::max());
  pacing.Ended(kStart + 5ms, kStart, stirs, true, true);
  EXPECT_FALSE(pacing.resting());
  EXPECT_LE(pacing.due(), kStart + 5ms);
}

// A lost change watch ends the rest, and the stream never rests again: it looks once an
// interval, since nothing tells it of a change any more.
TEST(GrabPacing, ALostWatchEndsTheResting) {
  Stream stream;
  stream.finds = kNothingSettled;
  stream.RunUntil(kStart + 5s);
  ASSERT_TRUE(stream.pacing().resting());
  const TimePoint lost = kStart + 5s + 200ms;
  stream.RunUntil(lost);
  stream.pacing().WatchLost(lost);
  EXPECT_FALSE(stream.pacing().resting());
  EXPECT_LE(stream.pacing().due(), lost) << "a look waits for the resting look";
  const size_t before = stream.grabs().size();
  stream.RunUntil(lost + 1s);
  EXPECT_FALSE(stream.pacing().resting());
  EXPECT_GE(stream.grabs().size() - before, 30u);
}

// On a stream told of more changes than its frame rate allows pictures, changes drawn within half
// an interval of each other are one picture: two animations at the frame rate, out of step with
// each other by a third of an interval, are grabbed once an interval, each change less than an
// interval and on average at most half an interval after it came. The same changes at 60 fps fit
// the budget and are each grabbed as they come.
TEST(GrabPacing, ABusyStreamGathersWhatIsDrawnTogether) {
  for (const auto interval : {kInterval, kInterval / 2}) {
    SCOPED_TRACE(interval.count());
    Stream stream(true, interval);
    stream.RunUntil(kStart + 1s);
    std::vector<TimePoint> changes;
    for (TimePoint at = kStart + 1s + 7ms; at < kStart + 4s; at += kInterval) {
      stream.Stir(at);
      stream.Stir(at + kInterval / 3);
      // Once a second of them is known.
      if (at > kStart + 2s) changes.insert(changes.end(), {at, at + kInterval / 3});
    }
    stream.RunUntil(kStart + 4s + kInterval);
    const auto& pictures = stream.pictures();
    GrabPacing::Duration total{0};
    for (TimePoint change : changes) {
      const auto next = std::lower_bound(pictures.begin(), pictures.end(), change);
      ASSERT_NE(next, pictures.end());
      EXPECT_LT(*next - change, interval == kInterval ? kInterval : GrabPacing::Duration(1));
      total += *next - change;
    }
    EXPECT_LE(total / changes.size(), kInterval / 2);
    const auto in_last_two = std::count_if(pictures.begin(), pictures.end(),
                                           [](TimePoint p) { return p > kStart + 2s; });
    EXPECT_NEAR(static_cast<double>(in_last_two), interval == kInterval ? 60 : 120, 2);
  }
}

TEST(GrabPacing, ANewFrameRateTakesEffectAtOnce) {
  Stream stream(/*can_rest=*/false);
  stream.RunUntil(kStart + 1s);
  stream.pacing().SetInterval(kInterval / 2, kStart + 1s);
  const size_t before = stream.grabs().size();
  stream.RunUntil(kStart + 2s);
  EXPECT_NEAR(static_cast<double>(stream.grabs().size() - before), 60.0, 1.0);
}

// Content that changes faster than any frame rate: above 30 a second, pictures that change
// little come at the frame rate and pictures of the whole screen 30 a second (the encoder's
// dearest); at 30 a second or below every picture spends the same.
TEST(GrabPacing, PicturesOfTheWholeScreenComeNoMoreThanThirtyASecond) {
  const struct {
    int frame_rate;
    double changed, per_second;
  } cases[] = {{60, 0.05, 57.1}, {60, 1.0, 30}, {60, 0.5, 40}, {30, 1.0, 30}, {15, 1.0, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.frame_rate << " fps, " << c.changed);
    Stream stream(/*can_rest=*/true,
                  std::chrono::duration_cast<GrabPacing::Duration>(1s) / c.frame_rate);
    stream.changed = c.changed;
    for (TimePoint at = kStart; at < kStart + 11s; at += 3ms) stream.Stir(at);
    stream.RunUntil(kStart + 11s);
    const auto& pictures = stream.pictures();
    const auto counted = std::count_if(pictures.begin(), pictures.end(),
                                       [](TimePoint t) { return t >= kStart + 1s; });
    EXPECT_NEAR(counted / 10.0, c.per_second, 1.0);
  }
}

// Every grab of the first half second, and the first three pictures, are pictures even of an
// unchanged screen.
TEST(GrabPacing, AStreamIsWarmForHalfASecondAndThreePictures) {
  const struct {
    GrabPacing::Duration after;
    int pictures;
    bool warm;
  } cases[] = {{0ms, 0, true}, {600ms, 2, true}, {600ms, 3, false}, {400ms, 3, true}};
  for (const auto& c : cases) {
    GrabPacing pacing(kInterval, true, kStart);
    for (int i = 0; i < c.pictures; ++i) {
      const uint64_t stirs = pacing.Began(kStart + i * kInterval);
      pacing.Ended(kStart + i * kInterval, kStart + i * kInterval, stirs, true, true);
    }
    EXPECT_EQ(pacing.Warm(kStart + c.after), c.warm) << c.after.count() << " " << c.pictures;
  }
}

}  // namespace
}  // namespace trd::platform::screen
