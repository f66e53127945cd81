#include "agent/shared/failure_run.h"

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

constexpr UptimeInstant kT0{10'000'000'000};
UptimeInstant At(int64_t ms) { return kT0.adding(TimeSpan::Milliseconds(ms)); }

TEST(FailureRunTest, WaitsDoubleToTheCapAndFaultAfterFiveSeconds) {
  FailureRun run;
  EXPECT_EQ(run.failed(At(0)), TimeSpan::Milliseconds(100));
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(4'900)), TimeSpan::Milliseconds(200));
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(4'950)), TimeSpan::Milliseconds(400));
  EXPECT_EQ(run.failed(At(4'990)), TimeSpan::Milliseconds(800));
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(5'000)), TimeSpan::Seconds(1));  // exactly faultAfter is a fault
  EXPECT_TRUE(run.isFault());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(run.failed(At(6'000 + i)), TimeSpan::Seconds(1));
  EXPECT_TRUE(run.isFault());
}

TEST(FailureRunTest, SuccessStartsANewRunAndEarlierInstantsCountAsNoTime) {
  FailureRun run;
  run.failed(At(0));
  run.failed(At(6'000));
  EXPECT_TRUE(run.isFault());
  run.succeeded();
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(7'000)), TimeSpan::Milliseconds(100));
  EXPECT_EQ(run.failed(At(1'000)), TimeSpan::Milliseconds(200));  // earlier than the start: no time
  EXPECT_FALSE(run.isFault());
  EXPECT_TRUE((run.failed(At(12'000)), run.isFault()));
}

TEST(FailureRunTest, RefusingConstructor) {
  EXPECT_FALSE(FailureRun::Make(TimeSpan(), TimeSpan::Seconds(1), TimeSpan::Seconds(1)));
  EXPECT_FALSE(FailureRun::Make(TimeSpan::Seconds(-1), TimeSpan::Seconds(1), TimeSpan::Seconds(1)));
  EXPECT_FALSE(FailureRun::Make(TimeSpan::Seconds(2), TimeSpan::Seconds(1), TimeSpan::Seconds(1)));
  auto same = FailureRun::Make(TimeSpan::Seconds(1), TimeSpan::Seconds(1), TimeSpan());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->failed(At(0)), TimeSpan::Seconds(1));
  EXPECT_TRUE(same->isFault());  // faultAfter 0: the first failure is a fault
  EXPECT_EQ(same->failed(At(1)), TimeSpan::Seconds(1));
  EXPECT_EQ(FailureRun(), FailureRun());
}

}  // namespace
}  // namespace trd::agent::shared
