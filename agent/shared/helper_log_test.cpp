#include "agent/shared/helper_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace trd::agent::shared {
namespace {

using std::chrono::system_clock;
using ::testing::ElementsAre;

// 2025-03-04T05:06:07.089Z
const system_clock::time_point kTime =
    system_clock::time_point(std::chrono::milliseconds(1741064767089));

std::string Line(std::string_view level, std::string_view category, std::string_view message) {
  return LogLines::format(kTime, level, 412, category, message);
}

TEST(LogLinesTest, ColumnsAndContinuationLines) {
  EXPECT_EQ(Line("Information", "Log", "first\nsecond"),
            "2025-03-04T05:06:07.089Z  Information  412  Log  first\n    second\n");
  EXPECT_EQ(Line("Information", "Log", ""), "2025-03-04T05:06:07.089Z  Information  412  Log  \n");
  // Sub-millisecond parts are cut off.
  EXPECT_EQ(LogLines::format(kTime + std::chrono::microseconds(999), "Error", 1, "C", "m"),
            "2025-03-04T05:06:07.089Z  Error  1  C  m\n");
}

TEST(LogLinesTest, LineBreaksAndControlCharacters) {
  const std::string prefix = "2025-03-04T05:06:07.089Z  Information  412  ";
  struct Case {
    std::string category, message, expected;
  } cases[] = {
      {"Log", "a\r\nb", "Log  a\n    b\n"},
      {"Log", "a\n\n\n", "Log  a\n"},
      {"Log", "\nx", "Log  \n    x\n"},
      {"Log", "a\n\nb", "Log  a\n    \n    b\n"},
      {"Log",
       "a\rb\x0c"
       "c\xc2\x85"
       "d",
       "Log  a\n    b\n    c\n    d\n"},
      {"L\tg", "t\tab", "L g  t ab\n"},
      {"Log",
       std::string("v\x0b"
                   "e\x1b"
                   "n") +
           std::string(1, '\0') +
           "d\x7f"
           "c\xc2\x9f",
       "Log  vendc\n"},
      {"Log", "p\xe2\x80\xa8q", "Log  p\n    q\n"},
      {"a\xe2\x80\xa8"
       "b",
       "m",
       "a\xe2\x80\xa8"
       "b  m\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Line("Information", c.category, c.message), prefix + c.expected) << c.message;
  }
}

TEST(LogLinesTest, CutCountsUtf16Units) {
  const std::string exact(16'384, 'a');
  EXPECT_EQ(LogLines::cut(exact), exact);
  EXPECT_EQ(LogLines::cut(exact + "b"), exact + " [cut]");
  // 16,383 units, then a scalar above U+FFFF that would straddle the limit.
  const std::string emoji = "\xF0\x9F\x98\x80";
  const std::string straddle = std::string(16'383, 'a') + emoji;
  EXPECT_EQ(LogLines::cut(straddle), std::string(16'383, 'a') + " [cut]");
  // 8,192 emoji are 16,384 units: whole.
  std::string emojis;
  for (int i = 0; i < 8'192; ++i) emojis += emoji;
  EXPECT_EQ(LogLines::cut(emojis), emojis);
}

TEST(LogLinesTest, SecondsForm) {
  EXPECT_EQ(LogLines::seconds(std::chrono::seconds(5)), "5.0 seconds");
  EXPECT_EQ(LogLines::seconds(std::chrono::milliseconds(250)), "0.25 seconds");
  EXPECT_EQ(LogLines::seconds(std::chrono::milliseconds(100)), "0.1 seconds");
}

TEST(LogLinesTest, LevelTexts) {
  EXPECT_EQ(HelperLogLevelFromText("Warning"), HelperLogLevel::warning);
  EXPECT_EQ(HelperLogLevelFromText("warning"), std::nullopt);
  EXPECT_EQ(Text(HelperLogLevel::information), "Information");
}

TEST(FirstInFirstOutTest, ReclaimsTakenSlotsInBulk) {
  FirstInFirstOut<int> q;
  for (int i = 0; i < 200; ++i) q.push(i);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(q.popFirst(), i);
  EXPECT_EQ(q.slotCount(), 100u);  // compacted once head reached half
  EXPECT_EQ(q.size(), 100u);
  while (q.popFirst()) {
  }
  EXPECT_EQ(q.slotCount(), 0u);
  EXPECT_EQ(q.popFirst(), std::nullopt);
}

// A sink that records, and can be held shut to make the writer fall behind.
class TestSink final : public HelperLogSink {
 public:
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> lines;
    bool held = false;
    bool inWrite = false;
    bool fail = false;
    bool destroyed = false;
  };
  explicit TestSink(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  ~TestSink() override {
    std::lock_guard g(s_->m);
    s_->destroyed = true;
    s_->cv.notify_all();
  }
  bool write(std::string_view bytes) override {
    std::unique_lock g(s_->m);
    s_->inWrite = true;
    s_->cv.notify_all();
    s_->cv.wait(g, [&] { return !s_->held; });
    s_->inWrite = false;
    if (s_->fail) return false;
    s_->lines.emplace_back(bytes);
    return true;
  }

 private:
  std::shared_ptr<Shared> s_;
};

struct LogFixture : ::testing::Test {
  std::shared_ptr<TestSink::Shared> sink = std::make_shared<TestSink::Shared>();
  std::shared_ptr<UptimeDeadlineScheduler> scheduler =
      std::make_shared<UptimeDeadlineScheduler>(std::make_shared<base::SerialQueue>("log test"));

  std::unique_ptr<HelperLog> Make(int64_t maxBytes = HelperLog::maxBytesPerProcess,
                                  int64_t capacity = HelperLog::queueCapacity,
                                  std::shared_ptr<DeadlineScheduler> s = nullptr) {
    return std::make_unique<HelperLog>(
        std::make_unique<TestSink>(sink), maxBytes, 412, [] { return kTime; }, capacity,
        s ? s : scheduler);
  }
  void Hold() {
    std::lock_guard g(sink->m);
    sink->held = true;
  }
  void WaitInWrite() {
    std::unique_lock g(sink->m);
    sink->cv.wait(g, [&] { return sink->inWrite; });
  }
  void Release() {
    std::lock_guard g(sink->m);
    sink->held = false;
    sink->cv.notify_all();
  }
  std::vector<std::string> Lines() {
    std::lock_guard g(sink->m);
    return sink->lines;
  }
};

TEST_F(LogFixture, FullQueueCountsRefusedEntriesAndReportsThemInOrder) {
  auto log = Make();
  Hold();
  log->information("Test", "first");
  WaitInWrite();  // the writer holds "first"; the queue itself is empty
  for (int i = 0; i < 1'024; ++i) log->information("Test", std::to_string(i));
  for (int i = 0; i < 3; ++i) log->information("Test", "refused");
  Release();
  ASSERT_TRUE(log->flush(std::chrono::seconds(10)));
  log->information("Test", "after");
  ASSERT_TRUE(log->flush(std::chrono::seconds(10)));
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 1u + 1'024 + 1 + 1);
  EXPECT_EQ(lines[0], Line("Information", "Test", "first"));
  EXPECT_EQ(lines[1'024], Line("Information", "Test", "1023"));
  EXPECT_THAT(lines[1'025], ::testing::EndsWith(
                                "  Warning  412  Log  3 entries dropped: the log fell behind.\n"));
  EXPECT_EQ(lines[1'026], Line("Information", "Test", "after"));
}

TEST_F(LogFixture, ByteCapWritesExactlyTheCapThenStops) {
  const std::string one = Line("Information", "T", "x");
  auto log = Make(static_cast<int64_t>(2 * one.size()));
  log->information("T", "x");
  log->information("T", "x");
  log->information("T", "x");
  ASSERT_TRUE(log->flush(std::chrono::seconds(10)));
  log->information("T", "never");
  EXPECT_TRUE(log->flush(std::chrono::seconds(10)));
  EXPECT_THAT(Lines(), ElementsAre(one, one,
                                   Line("Warning", "Log",
                                        "Log limit reached: this process writes nothing more.")));
}

TEST_F(LogFixture, FailingSinkStopsTheLoggerSilently) {
  sink->fail = true;
  auto log = Make();
  log->error("T", "lost");
  ASSERT_TRUE(log->flush(std::chrono::seconds(10)));
  {
    std::lock_guard g(sink->m);
    sink->fail = false;
  }
  log->error("T", "also lost");
  EXPECT_TRUE(log->flush(std::chrono::nanoseconds()));
  EXPECT_TRUE(Lines().empty());
}

TEST_F(LogFixture, FlushWaitsOnlyUntilItsDeadline) {
  auto manual =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1'000)));
  auto log = Make(HelperLog::maxBytesPerProcess, HelperLog::queueCapacity, manual);
  EXPECT_TRUE(log->flush(std::chrono::seconds(1)));  // nothing pending
  EXPECT_EQ(manual->pendingCount(), 0);
  Hold();
  log->information("T", "slow");
  WaitInWrite();
  EXPECT_FALSE(log->flush(std::chrono::nanoseconds()));  // zero never waits
  EXPECT_FALSE(log->flush(std::chrono::seconds(-1)));
  auto waiting =
      std::async(std::launch::async, [&] { return log->flush(std::chrono::seconds(1)); });
  while (manual->pendingCount() == 0) std::this_thread::yield();
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(10)), std::future_status::timeout);
  manual->advance(std::chrono::seconds(1));
  EXPECT_FALSE(waiting.get());
  Release();
  EXPECT_TRUE(log->flush(std::chrono::seconds(1000)));  // the writer's idle wake ends it early
}

TEST_F(LogFixture, ReleasedLoggerStillWritesWhatWasPending) {
  auto log = Make();
  Hold();
  log->information("T", "0");
  WaitInWrite();
  for (int i = 1; i < 10; ++i) log->information("T", std::to_string(i));
  log.reset();
  Release();
  std::unique_lock g(sink->m);
  sink->cv.wait(g, [&] { return sink->destroyed; });
  ASSERT_EQ(sink->lines.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(sink->lines[i], Line("Information", "T", std::to_string(i)));
}

TEST(HelperLogTest, DescribeNamesDomainAndCode) {
  EXPECT_EQ(HelperLog::describe(std::error_code(ENOENT, std::generic_category())), "generic 2");
}

TEST(HelperLogDeathTest, StandardErrorLoggerWritesLinesAndFlushesAtExit) {
  EXPECT_EXIT(
      {
        HelperLog::standardError().information("Helper", "bye");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "Z  Information  [0-9]+  Helper  bye");
}

}  // namespace
}  // namespace trd::agent::shared
