#include "base/bounded_channel.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>

#include "base/test_support.h"

namespace trd::base {
namespace {

using namespace std::chrono_literals;
using boost::asio::awaitable;
using testing::IoThreads;
using testing::Ready;

template <typename T>
void ExpectThrowsCode(std::future<T>& f, const boost::system::error_code& expected) {
  ASSERT_TRUE(Ready(f));
  try {
    f.get();
    ADD_FAILURE() << "expected " << expected.message();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), expected) << e.code().message();
  }
}

TEST(BoundedChannelTest, AFullChannelRefusesTryWriteAndKeepsWhatIsQueued) {
  for (std::size_t capacity : {1u, 4u, 512u}) {
    BoundedChannel<std::string> channel(capacity);
    for (std::size_t i = 0; i < capacity; ++i) {
      ASSERT_TRUE(channel.TryWrite(std::to_string(i)));
    }
    std::string refused = "over";
    EXPECT_FALSE(channel.TryWrite(std::move(refused)));
    EXPECT_EQ(refused, "over") << "a refused message is left with the caller";
    EXPECT_EQ(channel.Count(), capacity);
    for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(*channel.TryRead(), std::to_string(i));
    EXPECT_FALSE(channel.TryRead());
  }
  EXPECT_THROW(BoundedChannel<int>(0), std::invalid_argument);
}

TEST(BoundedChannelTest, AWaitingWriterResumesWhenRoomIsMade) {
  IoThreads io;
  BoundedChannel<int> channel(1);
  ASSERT_TRUE(channel.TryWrite(1));
  auto writer = io.Start(channel.WriteAsync(2));
  EXPECT_FALSE(Ready(writer, 50ms)) << "the writer should wait for room";
  EXPECT_FALSE(channel.TryWrite(3));

  std::thread([&] { EXPECT_EQ(channel.TryRead(), 1); }).join();
  ASSERT_TRUE(Ready(writer));
  writer.get();
  EXPECT_EQ(channel.TryRead(), 2);
  EXPECT_FALSE(channel.TryRead());
}

TEST(BoundedChannelTest, CompletionEndsReadersAfterWhatIsQueued) {
  IoThreads io;
  BoundedChannel<int> channel(4);
  auto waiting_reader = io.Start(channel.ReadAsync());
  ASSERT_TRUE(channel.TryWrite(1));  // handed straight to the waiting reader
  ASSERT_TRUE(Ready(waiting_reader));
  EXPECT_EQ(waiting_reader.get(), 1);

  ASSERT_TRUE(channel.TryWrite(2));
  ASSERT_TRUE(channel.TryWrite(3));
  EXPECT_TRUE(channel.Complete());
  EXPECT_FALSE(channel.Complete());
  EXPECT_FALSE(channel.TryWrite(4));
  auto late_write = io.Start(channel.WriteAsync(5));
  ExpectThrowsCode(late_write, boost::asio::experimental::error::channel_closed);

  std::vector<int> read;
  io.Run([&]() -> awaitable<void> {
    while (auto value = co_await channel.ReadAsync()) read.push_back(*value);
    // End of stream stays end of stream.
    EXPECT_FALSE(co_await channel.ReadAsync());
    EXPECT_FALSE(co_await channel.WaitToReadAsync());
  });
  EXPECT_EQ(read, (std::vector<int>{2, 3}));
}

TEST(BoundedChannelTest, CompletionWakesWaitingReadersAndFailsWaitingWriters) {
  IoThreads io;
  BoundedChannel<int> empty(1);
  auto reader = io.Start(empty.ReadAsync());
  auto peeker = io.Start(empty.WaitToReadAsync());
  EXPECT_FALSE(Ready(reader, 20ms));
  empty.Complete();
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get(), std::nullopt);
  ASSERT_TRUE(Ready(peeker));
  EXPECT_FALSE(peeker.get());

  BoundedChannel<int> full(1);
  full.TryWrite(1);
  auto writer = io.Start(full.WriteAsync(2));
  EXPECT_FALSE(Ready(writer, 20ms));
  full.Complete();
  ExpectThrowsCode(writer, boost::asio::experimental::error::channel_closed);
  EXPECT_EQ(full.TryRead(), 1);
  EXPECT_FALSE(full.TryRead()) << "the failed writer's message was not queued";
}

TEST(BoundedChannelTest, CancelledWaitsChangeNothing) {
  IoThreads io;
  BoundedChannel<int> channel(1);
  CancellationSource source;
  auto reader = io.Start(channel.ReadAsync(source.Token()));
  EXPECT_FALSE(Ready(reader, 20ms));
  std::thread([&] { source.Cancel(); }).join();
  ExpectThrowsCode(reader, CancelledError());
  ASSERT_TRUE(channel.TryWrite(7));
  EXPECT_EQ(channel.Count(), 1u) << "nothing was handed to the cancelled reader";

  CancellationSource writer_source;
  auto writer = io.Start(channel.WriteAsync(8, writer_source.Token()));
  EXPECT_FALSE(Ready(writer, 20ms));
  writer_source.Cancel();
  ExpectThrowsCode(writer, CancelledError());
  EXPECT_EQ(channel.TryRead(), 7);
  EXPECT_FALSE(channel.TryRead()) << "the cancelled writer's message was not queued";

  // A token that has already fired fails the wait at once, even with data there.
  channel.TryWrite(9);
  auto early = io.Start(channel.ReadAsync(source.Token()));
  ExpectThrowsCode(early, CancelledError());
  EXPECT_EQ(channel.TryRead(), 9);
}

TEST(BoundedChannelTest, WaitToReadDoesNotTakeTheMessage) {
  IoThreads io;
  BoundedChannel<int> channel(2);
  auto peeker = io.Start(channel.WaitToReadAsync());
  EXPECT_FALSE(Ready(peeker, 20ms));
  std::thread([&] { channel.TryWrite(5); }).join();
  ASSERT_TRUE(Ready(peeker));
  EXPECT_TRUE(peeker.get());
  EXPECT_EQ(channel.Count(), 1u);
  EXPECT_EQ(channel.TryRead(), 5);
}

TEST(BoundedChannelTest, WaitToWriteWaitsForRoomOrCompletion) {
  IoThreads io;
  BoundedChannel<int> channel(1);
  auto at_once = io.Start(channel.WaitToWriteAsync());
  ASSERT_TRUE(Ready(at_once));
  EXPECT_TRUE(at_once.get());
  EXPECT_EQ(channel.Count(), 0u) << "waiting for room writes nothing";

  channel.TryWrite(1);
  auto room = io.Start(channel.WaitToWriteAsync());
  EXPECT_FALSE(Ready(room, 20ms));
  std::thread([&] { channel.TryRead(); }).join();
  ASSERT_TRUE(Ready(room));
  EXPECT_TRUE(room.get());

  channel.TryWrite(2);
  auto ended = io.Start(channel.WaitToWriteAsync());
  EXPECT_FALSE(Ready(ended, 20ms));
  channel.Complete();
  ASSERT_TRUE(Ready(ended));
  EXPECT_FALSE(ended.get());
}

TEST(BoundedChannelTest, ManyWritersOneReaderLoseNothingAndKeepEachWritersOrder) {
  IoThreads io(4);
  BoundedChannel<std::pair<int, int>> channel(4);
  constexpr int kWriters = 4;
  constexpr int kEach = 2000;
  std::vector<std::future<void>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(io.Start([&, w]() -> awaitable<void> {
      for (int i = 0; i < kEach; ++i) {
        // Alternate the non-blocking attempt with the waiting write.
        if (i % 2 == 0 && channel.TryWrite(std::make_pair(w, i))) continue;
        co_await channel.WriteAsync(std::make_pair(w, i));
      }
    }));
  }
  auto reader = io.Start([&]() -> awaitable<std::vector<int>> {
    std::vector<int> next(kWriters, 0);
    while (auto item = co_await channel.ReadAsync()) {
      EXPECT_EQ(item->second, next[item->first]) << "writer " << item->first;
      next[item->first] = item->second + 1;
    }
    co_return next;
  });
  for (auto& w : writers) {
    ASSERT_TRUE(Ready(w));
    w.get();
  }
  channel.Complete();
  ASSERT_TRUE(Ready(reader));
  EXPECT_EQ(reader.get(), std::vector<int>(kWriters, kEach));
}

}  // namespace
}  // namespace trd::base
