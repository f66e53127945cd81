#include "agent/shared/failure_run.h"

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

constexpr UptimeInstant kT0{std::chrono::nanoseconds(10'000'000'000)};
UptimeInstant At(int64_t ms) { return adding(kT0, std::chrono::milliseconds(ms)); }

TEST(FailureRunTest, WaitsDoubleToTheCapAndFaultAfterFiveSeconds) {
  FailureRun run;
  EXPECT_EQ(run.failed(At(0)), std::chrono::milliseconds(100));
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(4'900)), std::chrono::milliseconds(200));
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(4'950)), std::chrono::milliseconds(400));
  EXPECT_EQ(run.failed(At(4'990)), std::chrono::milliseconds(800));
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(5'000)), std::chrono::seconds(1));  // exactly faultAfter is a fault
  EXPECT_TRUE(run.isFault());
  for (int i = 0; i < 100; ++i) EXPECT_EQ(run.failed(At(6'000 + i)), std::chrono::seconds(1));
  EXPECT_TRUE(run.isFault());
}

TEST(FailureRunTest, SuccessStartsANewRunAndEarlierInstantsCountAsNoTime) {
  FailureRun run;
  run.failed(At(0));
  run.failed(At(6'000));
  EXPECT_TRUE(run.isFault());
  run.succeeded();
  EXPECT_FALSE(run.isFault());
  EXPECT_EQ(run.failed(At(7'000)), std::chrono::milliseconds(100));
  EXPECT_EQ(run.failed(At(1'000)),
            std::chrono::milliseconds(200));  // earlier than the start: no time
  EXPECT_FALSE(run.isFault());
  EXPECT_TRUE((run.failed(At(12'000)), run.isFault()));
}

TEST(FailureRunTest, RefusingConstructor) {
  EXPECT_FALSE(FailureRun::Make(std::chrono::nanoseconds(), std::chrono::seconds(1),
                                std::chrono::seconds(1)));
  EXPECT_FALSE(
      FailureRun::Make(std::chrono::seconds(-1), std::chrono::seconds(1), std::chrono::seconds(1)));
  EXPECT_FALSE(
      FailureRun::Make(std::chrono::seconds(2), std::chrono::seconds(1), std::chrono::seconds(1)));
  auto same = FailureRun::Make(std::chrono::seconds(1), std::chrono::seconds(1),
                               std::chrono::nanoseconds());
  ASSERT_TRUE(same);
  EXPECT_EQ(same->failed(At(0)), std::chrono::seconds(1));
  EXPECT_TRUE(same->isFault());  // faultAfter 0: the first failure is a fault
  EXPECT_EQ(same->failed(At(1)), std::chrono::seconds(1));
  EXPECT_EQ(FailureRun(), FailureRun());
}

}  // namespace
}  // namespace trd::agent::shared
