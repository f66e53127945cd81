#include "base/change_notices.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_cancellation.h"
#include "base/first_of.h"
#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::IoThreads;
using testing::Ready;

// Whether a wait on `notices` is still waiting after `grace`: a wait that should
// not complete is given time to (wrongly) complete.
awaitable<bool> StillWaiting(ChangeNotices notices, std::chrono::milliseconds grace) {
  CancellationSource limit(grace);
  auto [ec] =
      co_await notices.WaitAsync(limit.Token(), boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return IsCancellation(ec);
}

TEST(ChangeNoticesTest, ABurstCoalescesToOneNotice) {
  IoThreads io;
  ChangeNotices notices;
  EXPECT_TRUE(notices.Notify());
  EXPECT_FALSE(notices.Notify());
  EXPECT_FALSE(notices.Notify());
  EXPECT_TRUE(notices.IsPending());

  io.Run([&]() -> awaitable<void> { co_await notices.WaitAsync(); });
  EXPECT_FALSE(notices.IsPending());
  EXPECT_TRUE(io.Run(StillWaiting(notices, 50ms)));
}

TEST(ChangeNoticesTest, ANoticeFromAnotherThreadWakesTheReader) {
  IoThreads io;
  ChangeNotices notices;
  auto woken = io.Start([&]() -> awaitable<void> { co_await notices.WaitAsync(); });
  std::thread([&] { notices.Notify(); }).join();
  ASSERT_TRUE(Ready(woken));
  woken.get();
  // The waiting reader took the notice; nothing is left pending.
  EXPECT_FALSE(notices.IsPending());
}

TEST(ChangeNoticesTest, NoticesDuringABusyReaderCauseExactlyOneMoreWake) {
  IoThreads io(4);
  ChangeNotices notices;
  std::atomic<int> wakes{0};
  notices.Notify();
  io.Run([&]() -> awaitable<void> {
    co_await notices.WaitAsync();
    ++wakes;
    // While the reader is "busy", writers on several threads offer notices.
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
      writers.emplace_back([&] {
        for (int j = 0; j < 100; ++j) notices.Notify();
      });
    }
    for (auto& w : writers) w.join();
    co_await notices.WaitAsync();
    ++wakes;
  });
  EXPECT_EQ(wakes, 2);
  EXPECT_FALSE(notices.TryTake());
}

TEST(ChangeNoticesTest, ACancelledWaitLeavesLaterNoticesInPlace) {
  IoThreads io;
  ChangeNotices notices;
  CancellationSource source;
  auto waiting = io.Start(notices.WaitAsync(source.Token()));
  std::thread([&] { source.Cancel(); }).join();
  ASSERT_TRUE(Ready(waiting));
  try {
    waiting.get();
    FAIL() << "the wait should have been cancelled";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsCancellation(e));
  }
  EXPECT_TRUE(notices.Notify());
  EXPECT_TRUE(notices.TryTake());

  // Cancelled through its slot (the loser of a first-of): the notice stays too.
  const auto first = io.Run([&]() -> awaitable<std::size_t> {
    co_return co_await FirstOf(notices.WaitAsync(), Delay(1ms));
  });
  EXPECT_EQ(first, 1u);
  notices.Notify();
  EXPECT_TRUE(notices.TryTake());
}

TEST(ChangeNoticesTest, BroadcastReachesEverySubscriberUntilDisposed) {
  IoThreads io;
  ChangeBroadcast broadcast;
  auto a = broadcast.Subscribe();
  auto b = broadcast.Subscribe();
  EXPECT_EQ(broadcast.SubscriberCount(), 2u);
  broadcast.Notify();
  broadcast.Notify();
  io.Run([&]() -> awaitable<void> {
    co_await a.WaitAsync();
    co_await b.WaitAsync();
  });
  EXPECT_FALSE(a.TryTake());
  EXPECT_FALSE(b.TryTake());

  b.Dispose();
  EXPECT_EQ(broadcast.SubscriberCount(), 1u);
  broadcast.Notify();
  EXPECT_TRUE(a.TryTake());
  EXPECT_FALSE(b.TryTake());

  {
    auto moved = std::move(a);
    EXPECT_EQ(broadcast.SubscriberCount(), 1u);
  }
  EXPECT_EQ(broadcast.SubscriberCount(), 0u);
}

}  // namespace
}  // namespace trd::base
