#include "daemon/remote/relay_readiness.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using supervision::HelperStatusSnapshot;
namespace pb = supervision::pb;

HelperStatusSnapshot Agent(int32_t connection, std::vector<pb::HelperFault> faults = {},
                           bool health = true) {
  HelperStatusSnapshot s;
  s.Connected = true;
  s.HealthReported = health;
  s.Connection = connection;
  s.Faults = std::make_shared<const std::vector<pb::HelperFault>>(std::move(faults));
  return s;
}

HelperStatusSnapshot NoAgent(int32_t connection = 0) {
  HelperStatusSnapshot s;
  s.Connection = connection;
  return s;
}

const RelayReadinessReport kOk{std::nullopt, RelayReadiness::Ok, std::nullopt, std::nullopt};
const RelayReadinessReport kLimited{"accessibilityNotGranted", RelayReadiness::Limited,
                                    std::nullopt, std::nullopt};

// Runs the pacer the way the readiness loop does: a pass at each given time, and at every look
// the pacer asks for in between. Returns what was sent, with the loop time of each.
class Loop {
 public:
  std::optional<RelayReadinessReport> At(nanoseconds t, const HelperStatusSnapshot& agent,
                                         const RelayReadinessInputs& inputs = {}) {
    // Every look due before `t` happens first, with the state as it was.
    while (pending_ && look_ < t) Pass(look_, last_agent_, last_inputs_);
    last_agent_ = agent;
    last_inputs_ = inputs;
    stop_end_ = t + inputs.Remaining;
    return Pass(t, agent, inputs);
  }
  // Runs the looks the pacer asks for up to `t` with nothing changed.
  void Until(nanoseconds t) {
    while (pending_ && look_ <= t) Pass(look_, last_agent_, last_inputs_);
  }
  std::vector<std::pair<nanoseconds, RelayReadinessReport>> sent;

 private:
  // A block's remaining time runs down between passes.
  std::optional<RelayReadinessReport> Pass(nanoseconds t, const HelperStatusSnapshot& agent,
                                           RelayReadinessInputs inputs) {
    if (inputs.StopBlocked) inputs.Remaining = stop_end_ - t;
    const auto d = pacer_.Next(&agent, t, inputs);
    pending_ = d.Pending;
    look_ = d.LookAt < t ? t : d.LookAt;
    if (pending_ && look_ == t) pending_ = false;  // a look now is this pass
    if (d.Send) sent.emplace_back(t, *d.Send);
    return d.Send;
  }
  RelayReadinessPacer pacer_;
  bool pending_ = false;
  nanoseconds look_{0};
  nanoseconds stop_end_{0};
  HelperStatusSnapshot last_agent_;
  RelayReadinessInputs last_inputs_;
};

using Sent = std::vector<std::pair<nanoseconds, RelayReadinessReport>>;

TEST(RelayReadinessTest, WithoutAnAgentNothingFor5sThenUnknown) {
  Loop loop;
  EXPECT_FALSE(loop.At(0s, NoAgent()));
  loop.Until(30s);
  EXPECT_EQ(loop.sent, (Sent{{5s, RelayReadinessReport::Unknown()}}));
}

TEST(RelayReadinessTest, AConnectedAgentIsToldOnceSettled) {
  Loop loop;
  loop.At(0s, Agent(1));
  loop.Until(20s);
  EXPECT_EQ(loop.sent, (Sent{{5s, kOk}}));
}

TEST(RelayReadinessTest, AnAgentSeenLaterIsToldNoEarlierThan5sAfterIt) {
  Loop loop;
  loop.At(0s, NoAgent());
  loop.At(2s, Agent(1));
  loop.Until(30s);
  // Nothing usable for 5 s says Unknown; the settled agent follows at the 10 s pace.
  EXPECT_EQ(loop.sent, (Sent{{5s, RelayReadinessReport::Unknown()}, {15s, kOk}}));
}

TEST(RelayReadinessTest, AgentChangesAreToldAtMostEvery10s) {
  Loop loop;
  loop.At(0s, Agent(1));
  loop.Until(5s);
  loop.At(8s, Agent(1, {pb::HELPER_FAULT_ACCESSIBILITY_DENIED}));
  loop.Until(40s);
  EXPECT_EQ(loop.sent, (Sent{{5s, kOk}, {15s, kLimited}}));
}

TEST(RelayReadinessTest, ErrorCarriesTheSmallestFaultThatBreaksCapture) {
  const RelayReadinessReport error = RelayReadinessPacer::From(
      Agent(1, {pb::HELPER_FAULT_ACCESSIBILITY_DENIED, pb::HELPER_FAULT_SCREEN_RECORDING_DENIED,
                pb::HELPER_FAULT_CAPTURE_UNAVAILABLE}));
  EXPECT_EQ(error, (RelayReadinessReport{"captureUnavailable", RelayReadiness::Error, {}, {}}));
  EXPECT_EQ(RelayReadinessPacer::From(Agent(1, {pb::HELPER_FAULT_GRANTS_NEED_RESTART})), kOk);
  EXPECT_EQ(RelayReadinessPacer::From(Agent(1, {pb::HELPER_FAULT_UNSPECIFIED})),
            (RelayReadinessReport{std::nullopt, RelayReadiness::Error, {}, {}}));
  EXPECT_EQ(RelayReadinessPacer::DetailFor(2), "encoderUnavailable");
  EXPECT_EQ(RelayReadinessPacer::DetailFor(7), std::nullopt);
}

TEST(RelayReadinessTest, ALocalStopIsToldAtOnceAndRepeatedOnlyWhenItsEndMoves) {
  Loop loop;
  loop.At(0s, Agent(1));
  loop.Until(5s);
  RelayReadinessInputs stop{.StopBlocked = true, .Remaining = 300s};
  EXPECT_EQ(loop.At(6s, Agent(1), stop), RelayReadinessReport::Blocked(300s));
  stop.Remaining = 295s;
  EXPECT_FALSE(loop.At(11s, Agent(1), stop));
  // A second Stop 2 minutes in moves the end by 2 minutes.
  stop.Remaining = 300s;
  EXPECT_EQ(loop.At(126s, Agent(1), stop), RelayReadinessReport::Blocked(300s));
  stop.Remaining = 300s;
  EXPECT_FALSE(
      loop.At(130s, Agent(1), RelayReadinessInputs{.StopBlocked = true, .Remaining = 298s}));
  // The block over, the agent's state is told at once.
  EXPECT_EQ(loop.At(427s, Agent(1)), kOk);
}

TEST(RelayReadinessTest, AMovedBlockWaits10sAfterTheLastBlocked) {
  Loop loop;
  loop.At(0s, Agent(1), {.StopBlocked = true, .Remaining = 300s});
  EXPECT_EQ(loop.sent.size(), 1u);
  // Moved by 2 s after 3 s: told at 10 s, with the end as it is then.
  loop.At(3s, Agent(1), {.StopBlocked = true, .Remaining = 299s});
  EXPECT_EQ(loop.sent.size(), 1u);
  loop.Until(10s);
  ASSERT_EQ(loop.sent.size(), 2u);
  EXPECT_EQ(loop.sent[1].first, 10s);
}

TEST(RelayReadinessTest, HoldsGoFirstAndTheAgentFollowsAtOnceWhenTheyEnd) {
  Loop loop;
  loop.At(0s, Agent(1));
  loop.Until(5s);
  const RelayReadinessInputs updating{.Updating = true, .Version = {2, 0, 0, 1}};
  EXPECT_EQ(loop.At(6s, Agent(1), updating), RelayReadinessReport::Updating({2, 0, 0, 1}));
  EXPECT_FALSE(loop.At(7s, Agent(1, {pb::HELPER_FAULT_ACCESSIBILITY_DENIED}), updating));
  EXPECT_EQ(loop.At(8s, Agent(1, {pb::HELPER_FAULT_ACCESSIBILITY_DENIED})), kLimited);
  EXPECT_EQ(loop.At(9s, Agent(1), {.Closed = true}), RelayReadinessReport::ClosedLocally());
  // Updating wins over a close and a block.
  EXPECT_EQ(loop.At(10s, Agent(1),
                    {.Updating = true,
                     .Version = {2, 0, 0, 1},
                     .StopBlocked = true,
                     .Remaining = 10s,
                     .Closed = true}),
            RelayReadinessReport::Updating({2, 0, 0, 1}));
}

TEST(RelayReadinessTest, AShortBlockIsToldAsOneSecond) {
  Loop loop;
  EXPECT_EQ(loop.At(0s, NoAgent(), {.StopBlocked = true, .Remaining = 400ms}),
            RelayReadinessReport::Blocked(1s));
  EXPECT_EQ(RelayReadinessReport::Blocked(400ms).RetryAfter, 1);
}

TEST(RelayReadinessTest, HoldsAndMissingSnapshots) {
  EXPECT_TRUE(RelayReadinessPacer::IsHold(RelayReadinessReport::ClosedLocally()));
  EXPECT_TRUE(RelayReadinessPacer::IsHold(RelayReadinessReport::Blocked(3s)));
  EXPECT_FALSE(RelayReadinessPacer::IsHold(
      RelayReadinessReport{"closedLocally", RelayReadiness::Limited, {}, {}}));
  RelayReadinessPacer pacer;
  EXPECT_THROW(pacer.Next(nullptr, 0s, {}), std::invalid_argument);
}

}  // namespace
}  // namespace trd::daemon::remote
