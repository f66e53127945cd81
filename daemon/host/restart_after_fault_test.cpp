#include "daemon/host/restart_after_fault.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "base/asio_cancellation.h"
#include "base/test_support.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Recorder {
  std::atomic<int> runs{0};
  std::atomic<int> faults{0};
  std::vector<std::chrono::steady_clock::duration> waits;  // on the loop's coroutine only
  base::CancellationSource cancel;
  int stop_after_runs = 3;

  RestartAfterFault::Delay Delay() {
    return [this](std::chrono::steady_clock::duration wait,
                  base::CancellationToken token) -> asio::awaitable<void> {
      waits.push_back(wait);
      co_await base::Delay(1ms, token);
    };
  }
};

TEST(RestartAfterFaultTest, AFailingRunIsStartedAgainAfterEachPauseWithOneFaultEach) {
  base::testing::IoThreads io;
  Recorder r;
  io.Run([&]() -> asio::awaitable<void> {
    co_await RestartAfterFault::RunAsync(
        [&](base::CancellationToken) -> asio::awaitable<void> {
          if (++r.runs == r.stop_after_runs) r.cancel.Cancel();
          throw interop::IoException("accept failed");
          co_return;
        },
        [&](std::exception_ptr) { ++r.faults; }, 5s, r.Delay(), r.cancel.Token());
  });
  EXPECT_EQ(r.runs, 3);
  EXPECT_EQ(r.faults, 3);
  ASSERT_EQ(r.waits.size(), 2u);
  EXPECT_EQ(r.waits[0], 5s);
}

TEST(RestartAfterFaultTest, ARunThatReturnsIsStartedAgainWithoutAFault) {
  base::testing::IoThreads io;
  Recorder r;
  io.Run([&]() -> asio::awaitable<void> {
    co_await RestartAfterFault::RunAsync(
        [&](base::CancellationToken) -> asio::awaitable<void> {
          ++r.runs;
          co_return;
        },
        [&](std::exception_ptr) { ++r.faults; }, 5s,
        [&](std::chrono::steady_clock::duration,
            base::CancellationToken token) -> asio::awaitable<void> {
          if (r.runs == 2) r.cancel.Cancel();  // cancelled during the second pause
          co_await base::Delay(r.runs == 2 ? std::chrono::milliseconds(1h) : 1ms, token);
        },
        r.cancel.Token());
  });
  EXPECT_EQ(r.runs, 2);
  EXPECT_EQ(r.faults, 0);
}

TEST(RestartAfterFaultTest, ItsOwnCancellationEndsItQuietlyAndOthersAreFaults) {
  base::testing::IoThreads io;
  Recorder r;
  io.Run([&]() -> asio::awaitable<void> {
    co_await RestartAfterFault::RunAsync(
        [&](base::CancellationToken token) -> asio::awaitable<void> {
          if (++r.runs == 1) base::ThrowCancelled();  // not from our token: a fault
          r.cancel.Cancel();
          co_await base::Delay(1h, token);
        },
        [&](std::exception_ptr) { ++r.faults; }, 1ms, r.Delay(), r.cancel.Token());
  });
  EXPECT_EQ(r.runs, 2);
  EXPECT_EQ(r.faults, 1);
}

TEST(RestartAfterFaultTest, CancelledBeforeTheStartNeverRunsAndArgumentsAreRequired) {
  base::testing::IoThreads io;
  Recorder r;
  r.cancel.Cancel();
  auto run = [&](base::CancellationToken) -> asio::awaitable<void> {
    ++r.runs;
    co_return;
  };
  auto fault = [&](std::exception_ptr) { ++r.faults; };
  io.Run([&]() -> asio::awaitable<void> {
    co_await RestartAfterFault::RunAsync(run, fault, 1ms, r.Delay(), r.cancel.Token());
  });
  EXPECT_EQ(r.runs, 0);
  auto expect_param = [&](auto call, const char* name) {
    try {
      io.Run(call);
      ADD_FAILURE() << name;
    } catch (const interop::ArgumentException& e) {
      EXPECT_EQ(e.ParamName(), name);
    }
  };
  expect_param([&]() { return RestartAfterFault::RunAsync({}, fault, 1ms, r.Delay(), {}); }, "run");
  expect_param([&]() { return RestartAfterFault::RunAsync(run, {}, 1ms, r.Delay(), {}); },
               "onFault");
  expect_param([&]() { return RestartAfterFault::RunAsync(run, fault, 1ms, {}, {}); }, "delay");
}

}  // namespace
}  // namespace trd::daemon::host
