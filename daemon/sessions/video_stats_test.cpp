#include "daemon/sessions/video_stats.h"

#include <gtest/gtest.h>

#include <cmath>

namespace trd::daemon::sessions {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 10h;
  VideoStats stats{[this] { return now; }};
};

TEST(VideoStats, FormatsAFullPeriod) {
  Fixture f;
  for (int i = 0; i < 900; ++i) f.stats.OnFrameFromHelper();
  for (int i = 0; i < 899; ++i) f.stats.OnSent(1000, false);
  f.stats.OnSent(51200, true);
  f.stats.OnSent(20480, true);
  f.stats.OnHeldBack();
  f.stats.OnAwaitingKeyframe();
  f.stats.OnAwaitingKeyframe();
  f.stats.OnSendFailed();
  f.stats.OnKeyframeRequested();
  f.stats.OnReport(0.01, 20ms);
  f.stats.OnReport(0.1, 35ms);
  f.stats.OnReport(0.0, std::nullopt);
  f.stats.OnRemb(2'345'678);
  f.stats.OnEncoder(EncoderKind::Software);
  f.now += 29s;
  EXPECT_FALSE(f.stats.IsDue());
  EXPECT_FALSE(f.stats.TakeIfDue({4'000'000, 30}).has_value());
  f.now += 1s;
  auto sample = f.stats.TakeIfDue({4'000'000, 30});
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->FramesSent, 901);
  EXPECT_EQ(
      VideoStatsSample::Format(*sample),
      "Video over 30 s: target 4000 kbps at 30 fps, software encoder; sent 259 kbps at 30.0 "
      "fps, 901 of 900 frames from the helper (1 held back for the console, 2 waiting for a "
      "keyframe), 2 keyframes of up to 50 KB, 1 send failed; the viewer asked for 1 keyframe; "
      "3 receiver reports, loss up to 10.0% (last 0.0%), round trip 20-35 ms; REMB 2345 kbps.");
}

TEST(VideoStats, FinalSamplesAndCarriedValues) {
  Fixture f;
  EXPECT_FALSE(f.stats.TakeRest({1, 1}).has_value());  // nothing counted
  f.stats.OnRemb(900'000);
  f.stats.OnEncoder(EncoderKind::Hardware);
  f.now += 31s;
  auto first = f.stats.TakeIfDue({1'000'000, 10});
  ASSERT_TRUE(first.has_value());
  f.stats.OnSent(10240, false);
  f.now += 400ms;
  auto last = f.stats.TakeRest({1'000'000, 10});
  ASSERT_TRUE(last.has_value());
  EXPECT_TRUE(last->Final);
  EXPECT_EQ(VideoStatsSample::Format(*last),
            "Video over the session's last 0.4 s: target 1000 kbps at 10 fps, hardware encoder; "
            "sent 10 KB, 1 of 0 frames from the helper, no keyframe, 0 sends failed; the viewer "
            "asked for 0 keyframes; no receiver report; REMB 900 kbps.");
  EXPECT_FALSE(f.stats.TakeRest({1, 1}).has_value());
}

TEST(VideoStats, ReportsWithoutRoundTripAndClampedLoss) {
  Fixture f;
  f.stats.OnReport(std::nan(""), std::nullopt);
  f.stats.OnReport(1.5, std::nullopt);
  f.stats.OnKeyframeRequested();
  f.stats.OnKeyframeRequested();
  f.now += 12500ms;
  auto s = f.stats.TakeRest({500'000, 10});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(VideoStatsSample::Format(*s),
            "Video over the session's last 12 s: target 500 kbps at 10 fps; sent 0 kbps at 0.0 "
            "fps, 0 of 0 frames from the helper, no keyframe, 0 sends failed; the viewer asked "
            "for 2 keyframes; 2 receiver reports, loss up to 100.0% (last 100.0%), no round trip; "
            "no REMB.");
}

}  // namespace
}  // namespace trd::daemon::sessions
