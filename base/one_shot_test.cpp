#include "base/one_shot.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/asio_cancellation.h"
#include "base/test_support.h"

namespace trd::base {
namespace {

namespace asio = boost::asio;

TEST(OneShot, EveryWaiterResumesOnceItFired) {
  testing::IoThreads io;
  OneShot signal;
  std::atomic<int> resumed{0};
  auto a = io.Start([&]() -> asio::awaitable<void> {
    co_await signal.WaitAsync();
    ++resumed;
  });
  auto b = io.Start([&]() -> asio::awaitable<void> {
    co_await signal.WaitAsync();
    ++resumed;
  });
  EXPECT_EQ(a.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  signal.Fire();
  signal.Fire();
  a.get();
  b.get();
  EXPECT_EQ(resumed, 2);
  // Fired: later waits complete at once.
  io.Run([&]() -> asio::awaitable<void> { co_await signal.WaitAsync(); });
}

TEST(OneShot, CancellationEndsTheWaitNotTheSignal) {
  testing::IoThreads io;
  OneShot signal;
  CancellationSource cancel;
  auto waiting = io.Start([&]() -> asio::awaitable<bool> {
    try {
      co_await signal.WaitAsync(cancel.Token());
      co_return false;
    } catch (const std::exception& e) {
      co_return IsCancellation(e);
    }
  });
  cancel.Cancel();
  EXPECT_TRUE(waiting.get());
  EXPECT_FALSE(signal.Fired());
}

// The wait of a signal asked of a temporary (`series.Next().WaitAsync()`) outlives the
// temporary: it runs only once awaited, after the temporary has gone.
TEST(SignalSeries, AWaitOfATemporarySignalHoldsTheSignal) {
  testing::IoThreads io;
  SignalSeries series;
  asio::awaitable<void> wait = series.Next().WaitAsync();
  auto waiting = io.Start(std::move(wait));
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  series.Fire();
  waiting.get();
}

TEST(SignalSeries, EachFiringWakesTheWaitersOfTheSignalBeforeIt) {
  testing::IoThreads io;
  SignalSeries series;
  const OneShot first = series.Next();
  EXPECT_EQ(series.Next(), first);
  series.Fire();
  const OneShot second = series.Next();
  EXPECT_TRUE(first.Fired());
  EXPECT_FALSE(second.Fired());
  EXPECT_FALSE(second == first);
  // A waiter that asked before the first firing resumes once, after it.
  io.Run([&]() -> asio::awaitable<void> { co_await first.WaitAsync(); });
  series.Fire();
  EXPECT_TRUE(second.Fired());
}

}  // namespace
}  // namespace trd::base
