#include "base/task_scope.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>

#include "base/asio_cancellation.h"
#include "base/change_notices.h"
#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::IoThreads;

// Waits for the scope's cancellation, then takes a while to clean up before it ends, so a stop
// that did not wait for it would see `ended` still false.
awaitable<void> SlowToEnd(CancellationToken token, std::shared_ptr<std::atomic<bool>> ended) {
  try {
    co_await WaitAsync(token);
  } catch (...) {
  }
  co_await Delay(30ms);
  *ended = true;
  ThrowCancelled();
}

awaitable<void> FailsWith(std::string what, CancellationToken token) {
  co_await Delay(1ms);
  (void)token;
  throw std::runtime_error(what);
}

// Cancels its own scope once `go` is notified, as a watch that found what it waits for does.
awaitable<void> EndsTheScope(std::shared_ptr<TaskScope> scope, ChangeNotices go) {
  co_await go.WaitAsync(scope->Token());
  scope->Cancel();
}

TEST(TaskScopeTest, StopCancelsAndWaitsForEveryChildQuietly) {
  IoThreads io;
  CancellationSource parent;
  auto a = std::make_shared<std::atomic<bool>>(false);
  auto b = std::make_shared<std::atomic<bool>>(false);
  io.Run([&]() -> awaitable<void> {
    TaskScope scope(io.executor(), parent.Token());
    scope.Start(SlowToEnd(scope.Token(), a));
    scope.Start(SlowToEnd(scope.Token(), b));
    co_await scope.StopAsync();  // the children's cancellations raise nothing
    EXPECT_TRUE(*a && *b);
    EXPECT_TRUE(scope.IsCancellationRequested());
    EXPECT_FALSE(parent.IsCancellationRequested());
    EXPECT_THROW(scope.Start(SlowToEnd(scope.Token(), a)), std::logic_error);
    co_await scope.StopAsync();
  });

  // The parent's cancellation reaches the children; the scope's own does not reach the parent.
  auto c = std::make_shared<std::atomic<bool>>(false);
  io.Run([&]() -> awaitable<void> {
    TaskScope scope(io.executor(), parent.Token());
    scope.Start(SlowToEnd(scope.Token(), c));
    parent.Cancel();
    EXPECT_TRUE(scope.IsCancellationRequested());
    co_await scope.StopAsync();
    EXPECT_TRUE(*c);
  });
}

TEST(TaskScopeTest, AChildCanEndTheScopeForItsSiblingsAndTheOwner) {
  IoThreads io;
  ChangeNotices go;
  auto sibling = std::make_shared<std::atomic<bool>>(false);
  io.Run([&]() -> awaitable<void> {
    auto scope = std::make_shared<TaskScope>(io.executor(), CancellationToken());
    scope->Start(EndsTheScope(scope, go));
    scope->Start(SlowToEnd(scope->Token(), sibling));
    go.Notify();
    co_await WaitAsync(scope->Token(), boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await scope->StopAsync();
    EXPECT_TRUE(*sibling);
  });
}

TEST(TaskScopeTest, OtherFailuresReachTheOwner) {
  IoThreads io;
  // Without a handler the first failure is raised, after every child has ended.
  auto slow = std::make_shared<std::atomic<bool>>(false);
  io.Run([&]() -> awaitable<void> {
    TaskScope scope(io.executor(), CancellationToken());
    scope.Start(FailsWith("broken", scope.Token()));
    scope.Start(SlowToEnd(scope.Token(), slow));
    try {
      co_await scope.StopAsync();
      ADD_FAILURE() << "the failure was swallowed";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "broken");
    }
    EXPECT_TRUE(*slow);
    co_await scope.StopAsync();  // raised once
  });

  // With a handler every failure goes to it as its child ends, and the stop raises nothing.
  std::mutex mu;
  std::vector<std::string> seen;
  io.Run([&]() -> awaitable<void> {
    TaskScope scope(io.executor(), CancellationToken(), [&](std::exception_ptr e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::lock_guard lock(mu);
        seen.push_back(x.what());
      }
    });
    scope.Start(FailsWith("one", scope.Token()));
    scope.Start(FailsWith("two", scope.Token()));
    scope.Start(SlowToEnd(scope.Token(), std::make_shared<std::atomic<bool>>(false)));
    co_await scope.StopAsync();
  });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace trd::base
