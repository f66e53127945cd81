#include "base/cancellation.h"

#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using testing::kGenerous;

// A callback that reports it ran through a future.
struct Fired {
  std::promise<void> promise;
  std::future<void> future = promise.get_future();
  std::function<void()> Callback() {
    return [this] { promise.set_value(); };
  }
  bool Wait(std::chrono::milliseconds bound = kGenerous) {
    return future.wait_for(bound) == std::future_status::ready;
  }
};

TEST(CancellationTest, CancelsOnceAcrossThreads) {
  CancellationSource source;
  std::atomic<int> calls{0};
  std::atomic<int> winners{0};
  auto registration = source.Token().Register([&] { ++calls; });
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (source.Cancel()) ++winners;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(winners, 1);
  EXPECT_TRUE(source.Token().IsCancellationRequested());
  EXPECT_FALSE(source.Cancel());
  EXPECT_FALSE(registration.Dispose());  // it has run
}

TEST(CancellationTest, RegisteringAfterCancelRunsAtOnceAndNoneTokenNeverRuns) {
  CancellationSource source;
  source.Cancel();
  bool ran = false;
  auto r = source.Token().Register([&] { ran = true; });
  EXPECT_TRUE(ran);

  CancellationToken none;
  EXPECT_FALSE(none.CanBeCanceled());
  EXPECT_FALSE(none.IsCancellationRequested());
  auto r2 = none.Register([] { FAIL(); });
  EXPECT_FALSE(r2.Dispose());
}

TEST(CancellationTest, DisposedBeforeCancelNeverRuns) {
  CancellationSource source;
  bool ran = false;
  auto r = source.Token().Register([&] { ran = true; });
  EXPECT_TRUE(r.Dispose());
  source.Cancel();
  EXPECT_FALSE(ran);
}

TEST(CancellationTest, LinkedCancellationReachesChildrenNotParents) {
  CancellationSource a, b;
  auto child = CancellationSource::CreateLinked({a.Token(), b.Token()});
  auto grandchild = CancellationSource::CreateLinked({child.Token()});
  Fired fired;
  auto r = grandchild.Token().Register(fired.Callback());

  std::thread([&] { b.Cancel(); }).join();
  ASSERT_TRUE(fired.Wait());
  EXPECT_TRUE(child.IsCancellationRequested());
  EXPECT_TRUE(grandchild.IsCancellationRequested());
  EXPECT_FALSE(a.IsCancellationRequested());

  // A child's own cancellation stays with it.
  CancellationSource parent;
  auto other = CancellationSource::CreateLinked({parent.Token()});
  other.Cancel();
  EXPECT_FALSE(parent.IsCancellationRequested());

  // Linked to a parent that has already cancelled: cancelled from the start.
  auto late = CancellationSource::CreateLinked({b.Token(), CancellationToken::None()});
  EXPECT_TRUE(late.IsCancellationRequested());
}

TEST(CancellationTest, DestroyedChildDetachesFromParent) {
  CancellationSource parent;
  CancellationToken child_token;
  {
    auto child = CancellationSource::CreateLinked({parent.Token()});
    child_token = child.Token();
  }
  parent.Cancel();
  // The child was detached by its destruction, so its tokens never cancel.
  EXPECT_FALSE(child_token.IsCancellationRequested());
}

TEST(CancellationTest, TimeoutCancels) {
  CancellationSource timed(30ms);
  Fired fired;
  auto r = timed.Token().Register(fired.Callback());
  ASSERT_TRUE(fired.Wait());
  EXPECT_TRUE(timed.IsCancellationRequested());

  // Linked with a time limit: the limit fires while the parent stays as it is.
  CancellationSource parent;
  auto limited = CancellationSource::CreateLinked(parent.Token(), 30ms);
  Fired limit_fired;
  auto r2 = limited.Token().Register(limit_fired.Callback());
  ASSERT_TRUE(limit_fired.Wait());
  EXPECT_FALSE(parent.IsCancellationRequested());
}

TEST(CancellationTest, CancelAfterRearmsAndDestroyedTimerNeverFires) {
  CancellationSource source(1h);
  source.CancelAfter(20ms);
  Fired fired;
  auto r = source.Token().Register(fired.Callback());
  ASSERT_TRUE(fired.Wait());

  CancellationToken orphan;
  {
    CancellationSource short_lived(50ms);
    orphan = short_lived.Token();
  }
  // Give a leftover timer ample time to (wrongly) fire.
  CancellationSource fence(150ms);
  Fired fence_fired;
  auto r3 = fence.Token().Register(fence_fired.Callback());
  ASSERT_TRUE(fence_fired.Wait());
  EXPECT_FALSE(orphan.IsCancellationRequested());
}

TEST(CancellationTest, DisposeWaitsForCallbackRunningOnAnotherThread) {
  CancellationSource source;
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> release_future = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<CancellationRegistration> registration = source.Token().Register([&] {
    entered.set_value();
    release_future.wait();
    finished = true;
  });

  std::thread canceller([&] { source.Cancel(); });
  entered.get_future().wait();

  std::atomic<bool> disposed{false};
  bool finished_when_disposed = false;
  std::thread disposer([&] {
    registration->Dispose();
    finished_when_disposed = finished;
    disposed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(disposed) << "disposal returned while its callback was still running";
  release.set_value();
  disposer.join();
  canceller.join();
  EXPECT_TRUE(finished_when_disposed);
}

TEST(CancellationTest, DisposeInsideOwnCallbackDoesNotDeadlock) {
  CancellationSource source;
  std::optional<CancellationRegistration> registration;
  std::atomic<bool> ran{false};
  registration.emplace(source.Token().Register([&] {
    registration.reset();  // disposes from inside the callback
    ran = true;
  }));
  auto done = std::async(std::launch::async, [&] { source.Cancel(); });
  ASSERT_EQ(done.wait_for(kGenerous), std::future_status::ready);
  EXPECT_TRUE(ran);
}

TEST(CancellationTest, RecognisesCancellationFailures) {
  EXPECT_TRUE(IsCancellation(CancelledError()));
  EXPECT_TRUE(IsCancellation(boost::system::error_code(boost::asio::error::operation_aborted)));
  EXPECT_FALSE(IsCancellation(boost::system::error_code()));
  CancellationSource source;
  source.Cancel();
  std::exception_ptr error;
  try {
    source.Token().ThrowIfCancellationRequested();
  } catch (...) {
    error = std::current_exception();
  }
  EXPECT_TRUE(IsCancellation(error));
  EXPECT_TRUE(
      IsCancellation(std::system_error(std::make_error_code(std::errc::operation_canceled))));
  EXPECT_FALSE(IsCancellation(std::make_exception_ptr(std::runtime_error("x"))));
  EXPECT_FALSE(IsCancellation(std::exception_ptr()));
}

}  // namespace
}  // namespace trd::base
