#include "agent/shared/video_gate.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

const EncoderSettings kA{4'000'000, 30};
const EncoderSettings kB{2'000'000, 15};

TEST(VideoGateTest, OpensClosesAndKeepsSettings) {
  VideoGate gate;
  EXPECT_FALSE(gate.isOn());
  EXPECT_EQ(gate.settings(), std::nullopt);
  EXPECT_FALSE(gate.takeKeyframeRequest());
  EXPECT_EQ(gate, VideoGate());

  gate.update(kB);
  EXPECT_FALSE(gate.isOn());
  EXPECT_EQ(gate.settings(), kB);
  EXPECT_TRUE(gate.start(kA));
  EXPECT_FALSE(gate.start(kB));
  EXPECT_TRUE(gate.isOn());
  EXPECT_EQ(gate.settings(), kB);
  gate.stop();
  EXPECT_FALSE(gate.isOn());
  EXPECT_EQ(gate.settings(), kB);
  EXPECT_TRUE(gate.start(kA));
}

TEST(VideoGateTest, KeyframeRequests) {
  enum Op { kStart, kStop, kRequest };
  struct Scenario {
    const char* name;
    std::vector<Op> ops;
    std::vector<bool> takes;  // successive takeKeyframeRequest results at the end
  };
  const Scenario scenarios[] = {
      {"request while closed is dropped", {kRequest, kStart}, {false}},
      {"request while open is taken once", {kStart, kRequest}, {true, false}},
      {"survives a start while open", {kStart, kRequest, kStart}, {true, false}},
      {"does not survive stop and start", {kStart, kRequest, kStop, kStart}, {false}},
  };
  for (const Scenario& s : scenarios) {
    VideoGate gate;
    for (Op op : s.ops) {
      if (op == kStart) gate.start(kA);
      if (op == kStop) gate.stop();
      if (op == kRequest) gate.requestKeyframe();
    }
    for (bool expected : s.takes) EXPECT_EQ(gate.takeKeyframeRequest(), expected) << s.name;
  }
}

TEST(CaptureClockTest, StampsStrictlyIncreasingTimes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Scenario {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stamps;  // time, result
  };
  const Scenario scenarios[] = {
      {{{100, 100}, {100, 101}, {50, 102}, {500, 500}}},
      {{{0, 0}, {0, 1}}},
      {{{kMax - 1, kMax - 1}, {5, kMax}, {kMax, kMax}, {7, kMax}}},
      {{{kMax, kMax}, {0, kMax}}},
  };
  for (const Scenario& s : scenarios) {
    CaptureClock clock;
    for (const auto& [time, result] : s.stamps) EXPECT_EQ(clock.stamp(time), result) << time;
  }
}

TEST(FirstOfRunTest, ReportsOncePerRun) {
  FirstOfRun first;
  EXPECT_TRUE(first.take());
  EXPECT_FALSE(first.take());
  EXPECT_FALSE(first.take());
  first.end();
  EXPECT_EQ(first, FirstOfRun());
  EXPECT_TRUE(first.take());
}

}  // namespace
}  // namespace trd::agent::shared
