#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include "base/asio_cancellation.h"
#include "base/bounded_channel.h"
#include "base/change_notices.h"
#include "base/first_of.h"
#include "base/periodic_timer.h"
#include "base/task.h"
using namespace trd::base;
using namespace std::chrono_literals;
TEST(Smoke, All) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    ChangeNotices n; n.Notify(); co_await n.WaitAsync();
    BoundedChannel<int> ch(2); EXPECT_TRUE(ch.TryWrite(1)); co_await ch.WriteAsync(2);
    EXPECT_FALSE(ch.TryWrite(3));
    auto v = co_await ch.ReadAsync(); EXPECT_EQ(*v, 1);
    EXPECT_TRUE(co_await ch.WaitToReadAsync());
    CancellationSource src;
    auto t = StartTask(co_await boost::asio::this_coro::executor, Delay(10ms, src.Token()));
    auto i = co_await FirstOf(n.WaitAsync(), t.WaitAsync(), WaitAsync(src.Token()));
    EXPECT_EQ(i, 1u);
    PeriodicTimer pt(co_await boost::asio::this_coro::executor, 5ms);
    co_await pt.WaitForNextTickAsync();
    boost::asio::steady_timer tm(io, 10s);
    src.Cancel();
    auto [ec] = co_await tm.async_wait(WithCancellation(src.Token(), boost::asio::as_tuple(boost::asio::use_awaitable)));
    EXPECT_EQ(ec, boost::asio::error::operation_aborted);
    done = true;
  }, boost::asio::detached);
  io.run();
  EXPECT_TRUE(done);
}
