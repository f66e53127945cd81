#include "base/asio_cancellation.h"

#include <array>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "base/first_of.h"
#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using boost::asio::use_awaitable;
using testing::IoThreads;
using testing::Ready;
namespace local = boost::asio::local;

constexpr auto kTuple = boost::asio::as_tuple(use_awaitable);

TEST(AsioCancellationTest, ATokenCancelsAPendingTimerWait) {
  IoThreads io;
  CancellationSource source;
  auto waited = io.Start([&]() -> awaitable<boost::system::error_code> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(WithCancellation(source.Token(), kTuple));
    co_return ec;
  });
  EXPECT_FALSE(Ready(waited, 20ms));
  std::thread([&] { source.Cancel(); }).join();
  ASSERT_TRUE(Ready(waited));
  EXPECT_EQ(waited.get(), boost::asio::error::operation_aborted);
}

TEST(AsioCancellationTest, AnAlreadyCancelledTokenAbortsAtOnceAndUnfiredTokensChangeNothing) {
  IoThreads io;
  CancellationSource cancelled;
  cancelled.Cancel();
  CancellationSource idle;
  auto result = io.Run([&]() -> awaitable<std::array<boost::system::error_code, 2>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer long_timer(ex, 1h);
    auto [aborted] = co_await long_timer.async_wait(WithCancellation(cancelled.Token(), kTuple));
    boost::asio::steady_timer short_timer(ex, 1ms);
    auto [expired] = co_await short_timer.async_wait(WithCancellation(idle.Token(), kTuple));
    co_return std::array{aborted, expired};
  });
  EXPECT_EQ(result[0], boost::asio::error::operation_aborted);
  EXPECT_FALSE(result[1]);
}

TEST(AsioCancellationTest, ASocketReadIsCancelledAndTheSocketStaysUsable) {
  IoThreads io;
  local::stream_protocol::socket a(io.io()), b(io.io());
  local::connect_pair(a, b);
  CancellationSource source;
  auto read = io.Start([&]() -> awaitable<boost::system::error_code> {
    char byte;
    auto [ec, n] = co_await a.async_read_some(boost::asio::buffer(&byte, 1),
                                              WithCancellation(source.Token(), kTuple));
    co_return ec;
  });
  EXPECT_FALSE(Ready(read, 20ms));
  source.Cancel();
  ASSERT_TRUE(Ready(read));
  EXPECT_EQ(read.get(), boost::asio::error::operation_aborted);

  auto echoed = io.Run([&]() -> awaitable<char> {
    co_await boost::asio::async_write(b, boost::asio::buffer("x", 1), use_awaitable);
    char byte = 0;
    CancellationSource unused;
    co_await boost::asio::async_read(a, boost::asio::buffer(&byte, 1),
                                     WithCancellation(unused.Token()));
    co_return byte;
  });
  EXPECT_EQ(echoed, 'x');
}

TEST(AsioCancellationTest, TheCoroutinesOwnCancellationStillReachesTheOperation) {
  IoThreads io;
  CancellationSource never;
  bool long_wait_aborted = false;
  const auto first = io.Run([&]() -> awaitable<std::size_t> {
    auto long_wait = [&]() -> awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
      auto [ec] = co_await timer.async_wait(WithCancellation(never.Token(), kTuple));
      long_wait_aborted = ec == boost::asio::error::operation_aborted;
    };
    co_return co_await FirstOf(long_wait(), Delay(1ms));
  });
  EXPECT_EQ(first, 1u);
  EXPECT_TRUE(long_wait_aborted);
}

TEST(AsioCancellationTest, ALinkedTimeLimitCancelsAnOperationButNotTheParent) {
  IoThreads io;
  CancellationSource parent;
  auto ec = io.Run([&]() -> awaitable<boost::system::error_code> {
    auto limited = CancellationSource::CreateLinked(parent.Token(), 30ms);
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    auto [ec] = co_await timer.async_wait(WithCancellation(limited.Token(), kTuple));
    co_return ec;
  });
  EXPECT_EQ(ec, boost::asio::error::operation_aborted);
  EXPECT_FALSE(parent.IsCancellationRequested());
}

TEST(AsioCancellationTest, WaitAsyncAndDelayFollowTheToken) {
  IoThreads io;
  CancellationSource source;
  auto waiting = io.Start(WaitAsync(source.Token()));
  auto delayed = io.Start(Delay(1h, source.Token()));
  EXPECT_FALSE(Ready(waiting, 20ms));
  std::thread([&] { source.Cancel(); }).join();
  ASSERT_TRUE(Ready(waiting));
  waiting.get();  // completes normally: the token fired
  ASSERT_TRUE(Ready(delayed));
  try {
    delayed.get();
    FAIL() << "the delay should end with the cancellation";
  } catch (const std::exception& e) {
    EXPECT_TRUE(IsCancellation(e));
  }
  // A delay that runs out ends normally; a wait on a token that never fires is
  // ended only by its own cancellation.
  io.Run(Delay(1ms, CancellationSource().Token()));
  const auto first = io.Run([]() -> awaitable<std::size_t> {
    co_return co_await FirstOf(WaitAsync(CancellationToken::None()), Delay(1ms));
  });
  EXPECT_EQ(first, 1u);
}

}  // namespace
}  // namespace trd::base
