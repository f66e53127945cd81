#include "base/serial_queue.h"

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using testing::kGenerous;

std::string CurrentThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(SerialQueueTest, RunsPostsInOrderOnItsNamedThread) {
  SerialQueue queue("trd-test-order");
  std::vector<int> seen;  // only touched on the queue's thread until Drain returns
  std::atomic<bool> wrong_thread{false};
  std::string name;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(queue.Post([&, i] {
      if (!queue.IsCurrent()) wrong_thread = true;
      if (i == 0) name = CurrentThreadName();
      seen.push_back(i);
    }));
  }
  queue.Drain();
  ASSERT_EQ(seen.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(wrong_thread);
  EXPECT_FALSE(queue.IsCurrent());
  EXPECT_EQ(name, "trd-test-order");
}

TEST(SerialQueueTest, LongNamesAreCutToFifteenBytesAtACharacterBoundary) {
  // 14 ASCII bytes, then a two-byte character that would straddle byte 15.
  SerialQueue queue("abcdefghijklmn\xC3\xA9xyz");
  std::promise<std::string> name;
  queue.Post([&] { name.set_value(CurrentThreadName()); });
  auto f = name.get_future();
  ASSERT_EQ(f.wait_for(kGenerous), std::future_status::ready);
  EXPECT_EQ(f.get(), "abcdefghijklmn");
  EXPECT_EQ(queue.name(), "abcdefghijklmn\xC3\xA9xyz");
}

TEST(SerialQueueTest, TimersRunInDeadlineOrderAndCancelledOnesNever) {
  SerialQueue queue("trd-test-timers");
  std::mutex mu;
  std::vector<char> order;
  auto record = [&](char c) {
    return [&, c] {
      std::lock_guard lock(mu);
      order.push_back(c);
    };
  };
  std::promise<void> last;
  const auto start = SerialQueue::Clock::now();
  queue.PostAfter(60ms, record('c'));
  const auto cancelled = queue.PostAfter(30ms, record('x'));
  queue.PostAt(start + 40ms, record('b'));
  queue.PostAfter(10ms, record('a'));
  queue.PostAt(start + 40ms, record('B'));  // same deadline: after 'b'
  queue.PostAfter(90ms, [&] { last.set_value(); });
  EXPECT_TRUE(queue.Cancel(cancelled));
  EXPECT_FALSE(queue.Cancel(cancelled));
  EXPECT_FALSE(queue.Cancel(12345));

  ASSERT_EQ(last.get_future().wait_for(kGenerous), std::future_status::ready);
  EXPECT_GE(SerialQueue::Clock::now() - start, 90ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::string(order.begin(), order.end()), "abBc");
}

TEST(SerialQueueTest, CancelOfATimerThatRanReturnsFalse) {
  SerialQueue queue("trd-test-ran");
  std::promise<void> ran;
  const auto id = queue.PostAfter(1ms, [&] { ran.set_value(); });
  ASSERT_EQ(ran.get_future().wait_for(kGenerous), std::future_status::ready);
  queue.Drain();
  EXPECT_FALSE(queue.Cancel(id));
}

TEST(SerialQueueTest, DrainWaitsForTheRunningCallbackAndEverythingBefore) {
  SerialQueue queue("trd-test-drain");
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<int> after{0};
  queue.Post([&] {
    entered.set_value();
    release.get_future().wait();
  });
  queue.Post([&] { ++after; });
  entered.get_future().wait();

  std::atomic<bool> drained{false};
  std::thread drainer([&] {
    queue.Drain();
    drained = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(drained);
  release.set_value();
  drainer.join();
  EXPECT_EQ(after, 1);

  // On its own thread a drain would wait for itself.
  std::promise<bool> threw;
  queue.Post([&] {
    try {
      queue.Drain();
      threw.set_value(false);
    } catch (const std::logic_error&) {
      threw.set_value(true);
    }
  });
  EXPECT_TRUE(threw.get_future().get());
}

TEST(SerialQueueTest, StopRunsWhatWasPostedAndRefusesMore) {
  auto queue = std::make_unique<SerialQueue>("trd-test-stop");
  std::promise<void> release;
  std::atomic<int> ran{0};
  std::atomic<bool> timer_ran{false};
  queue->Post([&] { release.get_future().wait(); });
  queue->Post([&] { ++ran; });
  queue->PostAfter(1h, [&] { timer_ran = true; });
  queue->Stop();
  EXPECT_FALSE(queue->Post([&] { ++ran; }));
  EXPECT_EQ(queue->PostAfter(1ms, [] {}), 0u);
  release.set_value();
  queue->Join();
  EXPECT_EQ(ran, 1);
  queue->Drain();  // after the thread has ended: returns at once
  queue.reset();
  EXPECT_FALSE(timer_ran);
}

TEST(SerialQueueTest, StopFromItsOwnCallback) {
  SerialQueue queue("trd-test-self");
  std::promise<void> stopped;
  queue.Post([&] {
    queue.Stop();
    queue.Join();  // returns at once on its own thread
    stopped.set_value();
  });
  ASSERT_EQ(stopped.get_future().wait_for(kGenerous), std::future_status::ready);
  queue.Join();
}

}  // namespace
}  // namespace trd::base
