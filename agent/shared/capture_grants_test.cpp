#include "agent/shared/capture_grants.h"

#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "ipc/shared_limits.h"

namespace trd::agent::shared {
namespace {

using F = HelperFault;

TEST(CaptureFrameRateTest, Clamps) {
  const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 1},   {-5, 1},  {1, 1},    {30, 30},
                                                         {60, 60}, {61, 60}, {1000, 60}};
  for (const auto& [rate, expected] : cases)
    EXPECT_EQ(CaptureFrameRate::clamped(rate), expected) << rate;
}

TEST(CaptureGrantsTest, PermitsCapture) {
  struct Case {
    CaptureGrants grants;
    bool permit;
  };
  const FreshGrantsReading all_granted{true, true, true};
  const Case cases[] = {
      {{true, false, RemoteDesktopConsent::unknown}, true},
      {{true, true, RemoteDesktopConsent::granted}, true},
      {{true, true, RemoteDesktopConsent::denied, all_granted}, false},
      {{false, true, RemoteDesktopConsent::granted, all_granted}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.grants.permitCapture(), c.permit);
}

TEST(CaptureGrantsTest, Faults) {
  const auto none = std::nullopt;
  struct Case {
    const char* name;
    CaptureGrants grants;
    std::set<HelperFault> faults;
  };
  const Case cases[] = {
      {"both held, no reading, consent denied", {true, true, RemoteDesktopConsent::denied}, {}},
      {"both refused",
       {false, false, RemoteDesktopConsent::granted},
       {F::screenRecordingDenied, F::accessibilityDenied}},
      {"consent at start unknown",
       {true, true, RemoteDesktopConsent::granted, FreshGrantsReading{none, false, none}},
       {F::remoteDesktopUnknown}},
      {"screen recording given later",
       {false, true, RemoteDesktopConsent::granted, FreshGrantsReading{true, none, false}},
       {F::screenRecordingDenied, F::grantsNeedRestart}},
      {"screen recording given later, accessibility refused",
       {false, false, RemoteDesktopConsent::granted, FreshGrantsReading{true, none, false}},
       {F::screenRecordingDenied, F::accessibilityDenied, F::grantsNeedRestart}},
      {"consent given later",
       {true, true, RemoteDesktopConsent::granted, FreshGrantsReading{none, true, false}},
       {F::grantsNeedRestart}},
      {"consent held from the start",
       {true, true, RemoteDesktopConsent::granted, FreshGrantsReading{none, true, true}},
       {}},
      {"consent refused",
       {true, true, RemoteDesktopConsent::granted, FreshGrantsReading{none, false, false}},
       {F::remoteDesktopDenied}},
      {"consent not read",
       {true, true, RemoteDesktopConsent::granted, FreshGrantsReading{none, none, true}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.grants.faults(), c.faults) << c.name;
}

TEST(FreshGrantsReadingTest, NeedsRestart) {
  const auto none = std::nullopt;
  struct Case {
    FreshGrantsReading reading;
    bool own_screen_recording;
    bool expected;
  };
  using R = FreshGrantsReading;
  const Case cases[] = {
      {R{true, none, none}, false, true},   {R{true, none, none}, true, false},
      {R{false, none, none}, false, false}, {R{none, true, false}, true, true},
      {R{none, true, none}, true, false},   {R{none, none, false}, true, false},
      {R{none, none, none}, false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.reading.needsRestart(c.own_screen_recording), c.expected);
  EXPECT_NE(CaptureGrants({true, true, RemoteDesktopConsent::granted}),
            CaptureGrants({true, true, RemoteDesktopConsent::granted, FreshGrantsReading{}}));
}

TEST(EncodedSizeTest, FittingAndStreamed) {
  struct Case {
    PixelSize size;
    std::optional<PixelSize> fitting;
    std::optional<PixelSize> streamed;
  };
  const std::int64_t too_big = std::int64_t{4'294'967'296};
  const Case cases[] = {
      {{1, 1000}, std::nullopt, std::nullopt},
      {{1000, 0}, std::nullopt, std::nullopt},
      {{too_big, 1000}, std::nullopt, std::nullopt},
      {{2, 2}, PixelSize{2, 2}, PixelSize{2, 2}},
      {{3, 3}, PixelSize{2, 2}, PixelSize{2, 2}},
      {{4096, 2304}, PixelSize{4096, 2304}, PixelSize{1920, 1080}},
      {{5120, 2880}, PixelSize{4096, 2304}, PixelSize{1920, 1080}},
      {{4097, 100}, PixelSize{4096, 98}, PixelSize{1920, 46}},
      {{100, 5000}, PixelSize{46, 2304}, PixelSize{38, 1920}},
      {{10000, 2}, PixelSize{4096, 2}, PixelSize{1920, 2}},
      {{3456, 2234}, PixelSize{3456, 2234}, PixelSize{1920, 1240}},
      {{1920, 1080}, PixelSize{1920, 1080}, PixelSize{1920, 1080}},
      {{1080, 1920}, PixelSize{1080, 1920}, PixelSize{1080, 1920}},
      {{2000, 2000}, PixelSize{2000, 2000}, PixelSize{1920, 1920}},
      {{1200, 2560}, PixelSize{1080, 2304}, PixelSize{900, 1920}},
      {{100000, 2}, PixelSize{4096, 2}, PixelSize{1920, 2}},
      {{4095, 2305}, PixelSize{4092, 2304}, PixelSize{1920, 1080}},
      {{4294967295, 4294967295}, PixelSize{2304, 2304}, PixelSize{1920, 1920}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.width << " x " << c.size.height);
    const auto fitting = EncodedSize::fitting(c.size);
    EXPECT_EQ(fitting, c.fitting);
    EXPECT_EQ(EncodedSize::streamed(c.size), c.streamed);
    if (fitting) {
      EXPECT_LE(fitting->width, ipc::EncodedSizeLimits::maxWidth);
      EXPECT_LE(fitting->height, ipc::EncodedSizeLimits::maxHeight);
      EXPECT_EQ(fitting->width % 2, 0);
      EXPECT_EQ(fitting->height % 2, 0);
    }
  }
}

TEST(StaticFrameRepeatTest, IsDueAfterTheWait) {
  const StaticFrameRepeat repeat(ipc::CaptureLimits::frameWait);
  const UptimeInstant t{std::chrono::nanoseconds(1'000'000'000)};
  EXPECT_FALSE(repeat.isDue(t, t));
  EXPECT_FALSE(repeat.isDue(t + std::chrono::nanoseconds(5), t));
  EXPECT_FALSE(repeat.isDue(t, t + std::chrono::nanoseconds(199'999'999)));
  EXPECT_TRUE(repeat.isDue(t, t + std::chrono::nanoseconds(200'000'000)));
  EXPECT_EQ(repeat.nextCheck(t), t + std::chrono::nanoseconds(200'000'000));
  EXPECT_EQ(repeat.nextCheck(UptimeInstant::max() - std::chrono::nanoseconds(5)),
            UptimeInstant::max());
  EXPECT_TRUE(StaticFrameRepeat(std::chrono::nanoseconds()).isDue(t, t));
  EXPECT_TRUE(
      StaticFrameRepeat(std::chrono::seconds(-1)).isDue(t + std::chrono::nanoseconds(5), t));
  EXPECT_EQ(StaticFrameRepeat(std::chrono::milliseconds(200)), repeat);
}

}  // namespace
}  // namespace trd::agent::shared
