#include "agent/shared/deadline_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace trd::agent::shared {
namespace {

constexpr UptimeInstant kStart{1'000'000'000};

TEST(TimeSpanTest, NanosecondsTruncateTowardZeroAndSaturate) {
  EXPECT_EQ(TimeSpan::Attoseconds(1'999'999'999).nanoseconds(), 1);
  EXPECT_EQ(TimeSpan::Attoseconds(-1'999'999'999).nanoseconds(), -1);
  EXPECT_EQ(TimeSpan::Seconds(INT64_MAX).nanoseconds(), INT64_MAX);
  EXPECT_EQ(TimeSpan::Seconds(INT64_MIN).nanoseconds(), INT64_MIN);
  EXPECT_EQ(TimeSpan::Deciseconds(2).nanoseconds(), 200'000'000);
}

TEST(TimeSpanTest, DurationAndAdding) {
  const UptimeInstant a{5'000};
  EXPECT_EQ(a.duration(UptimeInstant{6'000}), TimeSpan());
  EXPECT_EQ(a.duration(a), TimeSpan());
  EXPECT_EQ(a.duration(UptimeInstant{1'000}), TimeSpan::Nanoseconds(4'000));
  EXPECT_EQ(UptimeInstant{UINT64_MAX}.duration(UptimeInstant{0}), TimeSpan::Nanoseconds(INT64_MAX));
  EXPECT_EQ(a.adding(TimeSpan::Nanoseconds(-1'000)), UptimeInstant{4'000});
  EXPECT_EQ(a.adding(TimeSpan::Seconds(-1)), UptimeInstant{1});
  EXPECT_EQ(UptimeInstant{UINT64_MAX - 1}.adding(TimeSpan::Seconds(1)), UptimeInstant{UINT64_MAX});
}

TEST(ManualDeadlineSchedulerTest, RunsByDeadlineThenByScheduleOrder) {
  ManualDeadlineScheduler s(kStart);
  std::vector<std::string> ran;
  s.schedule(kStart.adding(TimeSpan::Seconds(2)), [&] { ran.push_back("a@2"); });
  s.schedule(kStart.adding(TimeSpan::Seconds(2)), [&] { ran.push_back("b@2"); });
  s.schedule(kStart.adding(TimeSpan::Seconds(1)), [&] { ran.push_back("c@1"); });
  s.schedule(kStart.adding(TimeSpan::Seconds(3)), [&] { ran.push_back("d@3"); });
  s.advance(TimeSpan::Seconds(2));
  EXPECT_EQ(ran, (std::vector<std::string>{"c@1", "a@2", "b@2"}));
  EXPECT_EQ(s.pendingCount(), 1);
  EXPECT_EQ(s.now(), kStart.adding(TimeSpan::Seconds(2)));
}

TEST(ManualDeadlineSchedulerTest, ZeroAdvanceRunsOnlyWhatIsDue) {
  ManualDeadlineScheduler s(kStart);
  int due = 0, later = 0;
  s.schedule(UptimeInstant{1}, [&] { ++due; });  // already passed: never from schedule itself
  s.schedule(kStart, [&] { ++due; });
  s.schedule(kStart.adding(TimeSpan::Nanoseconds(1)), [&] { ++later; });
  EXPECT_EQ(due, 0);
  s.advance(TimeSpan());
  EXPECT_EQ(due, 2);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(s.now(), kStart);
}

TEST(ManualDeadlineSchedulerTest, WorkSeesItsDeadlineAndNestedWorkRunsInSameAdvance) {
  ManualDeadlineScheduler s(kStart);
  std::vector<std::string> ran;
  s.schedule(kStart.adding(TimeSpan::Seconds(1)), [&] {
    EXPECT_EQ(s.now(), kStart.adding(TimeSpan::Seconds(1)));
    EXPECT_EQ(s.pendingCount(), 0);  // an item no longer counts while it runs
    ran.push_back("outer");
    s.schedule(s.now().adding(TimeSpan::Seconds(1)), [&] { ran.push_back("inner"); });
  });
  s.advance(TimeSpan::Seconds(5));
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(s.now(), kStart.adding(TimeSpan::Seconds(5)));
}

TEST(ManualDeadlineSchedulerDeathTest, NegativeAdvanceStopsTheProcess) {
  ManualDeadlineScheduler s(kStart);
  EXPECT_DEATH(s.advance(TimeSpan::Nanoseconds(-1)), "negative");
}

TEST(SleepTest, PassedOrCurrentDeadlineCompletesAtOnceWithoutScheduling) {
  ManualDeadlineScheduler s(kStart);
  std::vector<SleepResult> results;
  s.sleep(kStart, {}, [&](SleepResult r) { results.push_back(r); });
  s.sleep(UptimeInstant{5}, {}, [&](SleepResult r) { results.push_back(r); });
  EXPECT_EQ(results, (std::vector<SleepResult>{SleepResult::completed, SleepResult::completed}));
  EXPECT_EQ(s.pendingCount(), 0);
}

TEST(SleepTest, AlreadyCancelledFailsEvenWhenTheDeadlinePassed) {
  ManualDeadlineScheduler s(kStart);
  std::stop_source source;
  source.request_stop();
  std::vector<SleepResult> results;
  s.sleep(UptimeInstant{5}, source.get_token(), [&](SleepResult r) { results.push_back(r); });
  EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::cancelled});
  EXPECT_EQ(s.pendingCount(), 0);
}

TEST(SleepTest, FirstOfDeadlineAndCancellationWins) {
  ManualDeadlineScheduler s(kStart);
  {
    std::stop_source source;
    std::vector<SleepResult> results;
    s.sleep(kStart.adding(TimeSpan::Seconds(1)), source.get_token(),
            [&](SleepResult r) { results.push_back(r); });
    EXPECT_TRUE(results.empty());
    source.request_stop();
    EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::cancelled});
    s.advance(TimeSpan::Seconds(1));  // the deadline work still runs, and does nothing
    EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::cancelled});
  }
  {
    std::stop_source source;
    std::vector<SleepResult> results;
    s.sleep(s.now().adding(TimeSpan::Seconds(1)), source.get_token(),
            [&](SleepResult r) { results.push_back(r); });
    s.advance(TimeSpan::Seconds(1));
    source.request_stop();
    EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::completed});
  }
}

TEST(UptimeDeadlineSchedulerTest, RunsWorkAtItsDeadlineOnTheQueue) {
  auto queue = std::make_shared<base::SerialQueue>("test queue");
  auto s = std::make_shared<UptimeDeadlineScheduler>(queue);
  std::promise<UptimeInstant> ran;
  const UptimeInstant deadline = s->now().adding(TimeSpan::Milliseconds(20));
  s->schedule(deadline, [&] {
    EXPECT_TRUE(queue->IsCurrent());
    ran.set_value(s->now());
  });
  EXPECT_GE(ran.get_future().get(), deadline);

  std::promise<SleepResult> slept;
  s->sleep(s->now().adding(TimeSpan::Milliseconds(5)), {},
           [&](SleepResult r) { slept.set_value(r); });
  EXPECT_EQ(slept.get_future().get(), SleepResult::completed);
}

}  // namespace
}  // namespace trd::agent::shared
