#include "agent/shared/deadline_scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

namespace trd::agent::shared {
namespace {

constexpr UptimeInstant kStart{std::chrono::nanoseconds(1'000'000'000)};

TEST(UptimeTest, DurationAndAdding) {
  const UptimeInstant a{std::chrono::nanoseconds(5'000)};
  EXPECT_EQ(duration(a, UptimeInstant(std::chrono::nanoseconds(6'000))),
            std::chrono::nanoseconds());
  EXPECT_EQ(duration(a, a), std::chrono::nanoseconds());
  EXPECT_EQ(duration(a, UptimeInstant(std::chrono::nanoseconds(1'000))),
            std::chrono::nanoseconds(4'000));
  EXPECT_EQ(duration(UptimeInstant::max(), UptimeInstant(std::chrono::nanoseconds(0))),
            std::chrono::nanoseconds(INT64_MAX));
  EXPECT_EQ(adding(a, std::chrono::nanoseconds(-1'000)),
            UptimeInstant(std::chrono::nanoseconds(4'000)));
  EXPECT_EQ(adding(a, std::chrono::seconds(-1)), UptimeInstant(std::chrono::nanoseconds(1)));
  EXPECT_EQ(adding(UptimeInstant::max() - std::chrono::nanoseconds(1), std::chrono::seconds(1)),
            UptimeInstant::max());
}

TEST(ManualDeadlineSchedulerTest, RunsByDeadlineThenByScheduleOrder) {
  ManualDeadlineScheduler s(kStart);
  std::vector<std::string> ran;
  s.schedule(adding(kStart, std::chrono::seconds(2)), [&] { ran.push_back("a@2"); });
  s.schedule(adding(kStart, std::chrono::seconds(2)), [&] { ran.push_back("b@2"); });
  s.schedule(adding(kStart, std::chrono::seconds(1)), [&] { ran.push_back("c@1"); });
  s.schedule(adding(kStart, std::chrono::seconds(3)), [&] { ran.push_back("d@3"); });
  s.advance(std::chrono::seconds(2));
  EXPECT_EQ(ran, (std::vector<std::string>{"c@1", "a@2", "b@2"}));
  EXPECT_EQ(s.pendingCount(), 1);
  EXPECT_EQ(s.now(), adding(kStart, std::chrono::seconds(2)));
}

TEST(ManualDeadlineSchedulerTest, ZeroAdvanceRunsOnlyWhatIsDue) {
  ManualDeadlineScheduler s(kStart);
  int due = 0, later = 0;
  s.schedule(UptimeInstant(std::chrono::nanoseconds(1)),
             [&] { ++due; });  // already passed: never from schedule itself
  s.schedule(kStart, [&] { ++due; });
  s.schedule(adding(kStart, std::chrono::nanoseconds(1)), [&] { ++later; });
  EXPECT_EQ(due, 0);
  s.advance(std::chrono::nanoseconds());
  EXPECT_EQ(due, 2);
  EXPECT_EQ(later, 0);
  EXPECT_EQ(s.now(), kStart);
}

TEST(ManualDeadlineSchedulerTest, WorkSeesItsDeadlineAndNestedWorkRunsInSameAdvance) {
  ManualDeadlineScheduler s(kStart);
  std::vector<std::string> ran;
  s.schedule(adding(kStart, std::chrono::seconds(1)), [&] {
    EXPECT_EQ(s.now(), adding(kStart, std::chrono::seconds(1)));
    EXPECT_EQ(s.pendingCount(), 0);  // an item no longer counts while it runs
    ran.push_back("outer");
    s.schedule(adding(s.now(), std::chrono::seconds(1)), [&] { ran.push_back("inner"); });
  });
  s.advance(std::chrono::seconds(5));
  EXPECT_EQ(ran, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(s.now(), adding(kStart, std::chrono::seconds(5)));
}

TEST(ManualDeadlineSchedulerDeathTest, NegativeAdvanceStopsTheProcess) {
  ManualDeadlineScheduler s(kStart);
  EXPECT_DEATH(s.advance(std::chrono::nanoseconds(-1)), "negative");
}

TEST(SleepTest, PassedOrCurrentDeadlineCompletesAtOnceWithoutScheduling) {
  ManualDeadlineScheduler s(kStart);
  std::vector<SleepResult> results;
  s.sleep(kStart, {}, [&](SleepResult r) { results.push_back(r); });
  s.sleep(UptimeInstant(std::chrono::nanoseconds(5)), {},
          [&](SleepResult r) { results.push_back(r); });
  EXPECT_EQ(results, (std::vector<SleepResult>{SleepResult::completed, SleepResult::completed}));
  EXPECT_EQ(s.pendingCount(), 0);
}

TEST(SleepTest, AlreadyCancelledFailsEvenWhenTheDeadlinePassed) {
  ManualDeadlineScheduler s(kStart);
  std::stop_source source;
  source.request_stop();
  std::vector<SleepResult> results;
  s.sleep(UptimeInstant(std::chrono::nanoseconds(5)), source.get_token(),
          [&](SleepResult r) { results.push_back(r); });
  EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::cancelled});
  EXPECT_EQ(s.pendingCount(), 0);
}

TEST(SleepTest, FirstOfDeadlineAndCancellationWins) {
  ManualDeadlineScheduler s(kStart);
  {
    std::stop_source source;
    std::vector<SleepResult> results;
    s.sleep(adding(kStart, std::chrono::seconds(1)), source.get_token(),
            [&](SleepResult r) { results.push_back(r); });
    EXPECT_TRUE(results.empty());
    source.request_stop();
    EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::cancelled});
    s.advance(std::chrono::seconds(1));  // the deadline work still runs, and does nothing
    EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::cancelled});
  }
  {
    std::stop_source source;
    std::vector<SleepResult> results;
    s.sleep(adding(s.now(), std::chrono::seconds(1)), source.get_token(),
            [&](SleepResult r) { results.push_back(r); });
    s.advance(std::chrono::seconds(1));
    source.request_stop();
    EXPECT_EQ(results, std::vector<SleepResult>{SleepResult::completed});
  }
}

TEST(UptimeDeadlineSchedulerTest, RunsWorkAtItsDeadlineOnTheQueue) {
  auto queue = std::make_shared<base::SerialQueue>("test queue");
  auto s = std::make_shared<UptimeDeadlineScheduler>(queue);
  std::promise<UptimeInstant> ran;
  const UptimeInstant deadline = adding(s->now(), std::chrono::milliseconds(20));
  s->schedule(deadline, [&] {
    EXPECT_TRUE(queue->IsCurrent());
    ran.set_value(s->now());
  });
  EXPECT_GE(ran.get_future().get(), deadline);

  std::promise<SleepResult> slept;
  s->sleep(adding(s->now(), std::chrono::milliseconds(5)), {},
           [&](SleepResult r) { slept.set_value(r); });
  EXPECT_EQ(slept.get_future().get(), SleepResult::completed);
}

}  // namespace
}  // namespace trd::agent::shared
