#include "base/task.h"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_cancellation.h"
#include "base/change_notices.h"
#include "base/first_of.h"
#include "base/periodic_timer.h"
#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::IoThreads;
using testing::Ready;

awaitable<int> ValueAfter(CancellationToken token, ChangeNotices go, int value) {
  co_await go.WaitAsync(token);
  co_return value;
}

awaitable<void> Fails() {
  co_await Delay(1ms);
  throw std::runtime_error("broken");
}

TEST(TaskTest, KeepsTheOutcomeAndSurvivesCancelledWaits) {
  IoThreads io;
  ChangeNotices go;
  CancellationSource stop;
  auto task = StartTask(io.executor(), ValueAfter(stop.Token(), go, 42));
  EXPECT_FALSE(task.IsDone());
  EXPECT_THROW(task.Result(), std::logic_error);

  // A wait that gives up leaves the task running.
  CancellationSource impatient(10ms);
  auto [ec] =
      io.Run(task.WaitAsync(impatient.Token(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  EXPECT_TRUE(IsCancellation(ec));
  EXPECT_FALSE(task.IsDone());

  go.Notify();
  io.Run(task.WaitAsync());
  EXPECT_TRUE(task.IsDone());
  EXPECT_FALSE(task.IsFaulted());
  EXPECT_EQ(task.Result(), 42);
  io.Run(task.WaitAsync());  // waiting on an ended task completes at once
}

TEST(TaskTest, ReportsFailureAndCancellation) {
  IoThreads io;
  auto failing = StartTask(io.executor(), Fails());
  io.Run(failing.WaitAsync());
  EXPECT_TRUE(failing.IsFaulted());
  EXPECT_FALSE(failing.IsCancelled());
  EXPECT_THROW(failing.Result(), std::runtime_error);

  CancellationSource stop;
  auto stopped = StartTask(io.executor(), ValueAfter(stop.Token(), ChangeNotices(), 1));
  std::thread([&] { stop.Cancel(); }).join();
  io.Run(stopped.WaitAsync());
  EXPECT_TRUE(stopped.IsCancelled());

  Task<> placeholder;
  EXPECT_TRUE(placeholder.IsDone());
  placeholder.Result();
  io.Run(placeholder.WaitAsync());
}

TEST(FirstOfTest, GivesTheFirstAndCancelsTheOthers) {
  IoThreads io;
  ChangeNotices a, b;
  bool loser_cancelled = false;
  auto first = io.Start([&]() -> awaitable<std::size_t> {
    auto loser = [&]() -> awaitable<void> {
      try {
        co_await a.WaitAsync();
      } catch (const std::exception& e) {
        loser_cancelled = IsCancellation(e);
        throw;
      }
    };
    co_return co_await FirstOf(loser(), b.WaitAsync(), Delay(1h));
  });
  EXPECT_FALSE(Ready(first, 20ms));
  b.Notify();
  ASSERT_TRUE(Ready(first));
  EXPECT_EQ(first.get(), 1u);
  EXPECT_TRUE(loser_cancelled);
  EXPECT_FALSE(a.IsPending());

  // The first one's failure is the result's.
  EXPECT_THROW(
      io.Run([]() -> awaitable<std::size_t> { co_return co_await FirstOf(Fails(), Delay(1h)); }),
      std::runtime_error);
}

TEST(FirstOfTest, ACancelledFirstOfCancelsItsMembersAndWaitsForThem) {
  IoThreads io(4);
  ChangeNotices never;
  for (int round = 0; round < 20; ++round) {
    int members_ended = 0;  // written on the inner group's strand, read after it ends
    const auto first = io.Run([&]() -> awaitable<std::size_t> {
      auto member = [&]() -> awaitable<void> {
        try {
          co_await never.WaitAsync();
        } catch (...) {
          ++members_ended;
          throw;
        }
      };
      auto inner = [&]() -> awaitable<void> { co_await FirstOf(member(), member()); };
      co_return co_await FirstOf(inner(), Delay(1ms));
    });
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(members_ended, 2);
  }
}

TEST(FirstOfTest, ARunningTaskOutlivesTheWakeUps) {
  // The shape of a loop that keeps a slow wait across wake-ups of faster ones:
  // the slow wait is one task, awaited again on every pass, never restarted.
  IoThreads io;
  ChangeNotices fast, release;
  auto result = io.Run([&]() -> awaitable<int> {
    auto slow = StartTask(co_await boost::asio::this_coro::executor, release.WaitAsync());
    int fast_wakes = 0;
    for (;;) {
      fast.Notify();
      const auto first = co_await FirstOf(slow.WaitAsync(), fast.WaitAsync());
      if (first == 0) break;
      if (++fast_wakes == 3) release.Notify();
    }
    co_return fast_wakes;
  });
  EXPECT_GE(result, 3);
}

TEST(PeriodicTimerTest, TicksOnAFixedScheduleWithoutDrift) {
  IoThreads io;
  const auto period = 20ms;
  auto outcome = io.Run([&]() -> awaitable<bool> {
    PeriodicTimer timer(co_await boost::asio::this_coro::executor, period);
    const auto start = timer.next_due() - period;
    co_await timer.WaitForNextTickAsync();
    EXPECT_GE(PeriodicTimer::Clock::now(), start + period);
    // A tick's work that overruns several periods: the next wait completes at
    // once and the schedule stays on start + k * period.
    std::this_thread::sleep_for(period * 3 + period / 2);
    co_await timer.WaitForNextTickAsync();
    const auto offset = timer.next_due() - start;
    EXPECT_EQ(offset % period, PeriodicTimer::Clock::duration::zero());
    EXPECT_GT(timer.next_due(), PeriodicTimer::Clock::now() - period);
    co_await timer.WaitForNextTickAsync();
    EXPECT_EQ((timer.next_due() - start) % period, PeriodicTimer::Clock::duration::zero());

    CancellationSource stop;
    stop.Cancel();
    const auto before = timer.next_due();
    try {
      co_await timer.WaitForNextTickAsync(stop.Token());
      co_return false;
    } catch (const std::exception& e) {
      EXPECT_TRUE(IsCancellation(e));
    }
    if (timer.next_due() != before) co_return false;

    // Cancelled as the loser of a first-of: the schedule stays as it was too.
    PeriodicTimer slow(co_await boost::asio::this_coro::executor, 1h);
    const auto slow_due = slow.next_due();
    const auto first = co_await FirstOf(slow.WaitForNextTickAsync(), Delay(1ms));
    co_return first == 1 && slow.next_due() == slow_due;
  });
  EXPECT_TRUE(outcome);
}

}  // namespace
}  // namespace trd::base
