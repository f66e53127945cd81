#include "agent/shared/helper_health_state.h"

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

using F = HelperFault;
using Faults = std::vector<HelperFault>;

struct Recorder {
  std::vector<Faults> calls;
  void Attach(HelperHealthState& s, const std::string& name = "test") {
    s.observe(name, [this](const Faults& f) { calls.push_back(f); });
  }
};

TEST(HelperHealthStateTest, NoChangeNotifiesNobody) {
  HelperHealthState s;
  Recorder r;
  r.Attach(s);
  EXPECT_TRUE(s.faults().empty());
  s.clear("unknown");
  s.change({}, {});
  s.set(F::captureUnavailable, "A");
  s.set(F::captureUnavailable, "A");
  EXPECT_EQ(r.calls, (std::vector<Faults>{{F::captureUnavailable}}));
}

TEST(HelperHealthStateTest, UnionOverReporters) {
  HelperHealthState s;
  Recorder r;
  r.Attach(s);
  s.set(F::captureUnavailable, "A");
  s.set(F::captureUnavailable, "B");
  s.clear("A");
  EXPECT_EQ(r.calls.size(), 1u);
  s.clear("B");
  EXPECT_EQ(r.calls, (std::vector<Faults>{{F::captureUnavailable}, {}}));
}

TEST(HelperHealthStateTest, SortedInFaultOrder) {
  HelperHealthState s;
  s.set(F::remoteDesktopUnknown, "A");
  s.set(F::noH264Encoder, "B");
  EXPECT_EQ(s.faults(), (Faults{F::noH264Encoder, F::remoteDesktopUnknown}));
}

TEST(HelperHealthStateTest, AtomicChangeSetsThenClears) {
  HelperHealthState s;
  Recorder r;
  r.Attach(s);
  s.change({{F::screenRecordingDenied, "R"}, {F::accessibilityDenied, "R"}}, {"R"});
  EXPECT_TRUE(r.calls.empty());  // R had nothing before, so nothing changed
  s.set(F::grantsNeedRestart, "R");
  s.change({{F::screenRecordingDenied, "R"}}, {"R"});
  EXPECT_EQ(r.calls, (std::vector<Faults>{{F::grantsNeedRestart}, {}}));
}

// A conformer without its own `change`, to show the interface's default.
class Sequential final : public HealthReporting {
 public:
  explicit Sequential(HelperHealthState& s) : s_(s) {}
  void set(HelperFault f, const std::string& by) override { s_.set(f, by); }
  void clear(const std::string& reporter) override { s_.clear(reporter); }

 private:
  HelperHealthState& s_;
};

TEST(HelperHealthStateTest, DefaultChangeIsASequenceOfCalls) {
  HelperHealthState s;
  Recorder r;
  r.Attach(s);
  Sequential seq(s);
  seq.change({{F::screenRecordingDenied, "R"}}, {"R"});
  EXPECT_EQ(r.calls, (std::vector<Faults>{{F::screenRecordingDenied}, {}}));
}

TEST(HelperHealthStateTest, ObserverUnderTheSameNameIsReplaced) {
  HelperHealthState s;
  Recorder first, second;
  first.Attach(s, "HelperSession.heartbeat");
  second.Attach(s, "HelperSession.heartbeat");
  s.set(F::noH264Encoder, "VideoEncoder");
  EXPECT_TRUE(first.calls.empty());
  EXPECT_EQ(second.calls.size(), 1u);
}

}  // namespace
}  // namespace trd::agent::shared
