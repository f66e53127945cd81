#include "daemon/host/logging/log_event.h"

#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/logging/audit_events.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/logging/remote_events.h"
#include "daemon/host/logging/service_events.h"
#include "daemon/host/logging/supervision_events.h"
#include "daemon/host/logging/update_events.h"

namespace trd::daemon::host::logging {

enum class Fruit { Apple, Pear };
std::string_view LogName(Fruit f) { return f == Fruit::Apple ? "Apple" : "Pear"; }

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class MemorySink final : public LogSink {
 public:
  void Write(const LogEntry& entry) override {
    std::lock_guard lock(mutex);
    lines.push_back(FormatLogLine(entry));
  }
  std::mutex mutex;
  std::vector<std::string> lines;
};

struct TestEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Test";
  static constexpr LogEvent kEvents[] = {
      {1, LogLevel::Information, "LogPlain", "Nothing to fill.", Attached::None},
      {2, LogLevel::Warning, "LogValues", "{A} {B} {C} {D} {E}", Attached::None},
      {3, LogLevel::Error, "LogFailed", "It failed:\nsee below.", Attached::Failure},
      {4, LogLevel::Debug, "LogQuiet", "Debug {X}.", Attached::None},
      {5, LogLevel::Information, "LogReordered", "{Second} then {First}, {Second} again.",
       Attached::None, "First,Second"},
      {6, LogLevel::Information, "LogFormats", "{Seconds:F0} s until {Until:O}.", Attached::None},
      {7, LogLevel::Information, "LogLine", "{Line}", Attached::None},
      {8, LogLevel::Information, "LogBraces", "{{kept}} {X} }", Attached::None},
  };
};

struct Fixture {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  LoggerFactory factory{sink};
  EventLog<TestEvents> log{factory};
  std::string Message(size_t i) const {
    // The message starts after "[id] ".
    const std::string& line = sink->lines.at(i);
    return line.substr(line.find("] ") + 2, line.size() - line.find("] ") - 3);
  }
};

TEST(LogEventTest, LineLayout) {
  Fixture f;
  f.log.Log<"LogPlain">();
  ASSERT_EQ(f.sink->lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      f.sink->lines[0],
      std::regex(
          R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}\+00:00 info: TovanRemoteDesktop\.Test\[1\] Nothing to fill\.\n)")))
      << f.sink->lines[0];

  LogEntry entry{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 6min + 7s + 8ms,
                 LogLevel::Critical,
                 "Cat",
                 42,
                 "",
                 ""};
  EXPECT_EQ(FormatLogLine(entry), "2026-03-04T05:06:07.008+00:00 crit: Cat[42]\n");
  entry.message = "a\r\nb\nc";
  entry.failure = "IoException: x\ny";
  EXPECT_EQ(FormatLogLine(entry),
            "2026-03-04T05:06:07.008+00:00 crit: Cat[42] a b c IoException: x y\n");
  EXPECT_EQ(FormatLogLine(entry, true).substr(30, 14), "\x1b[1;37;41mcrit");
}

TEST(LogEventTest, ValuesRenderInvariantly) {
  Fixture f;
  std::optional<int> none;
  f.log.Log<"LogValues">(true, -12345678901LL, Fruit::Pear, none, std::vector<int>{1, 2, 3});
  f.log.Log<"LogValues">(false, 7u, std::string("text"), std::optional<std::string>("some"),
                         std::vector<std::string>{});
  f.log.Log<"LogValues">(90min + 5s, 26h + 1s + 500ms, 0s, 2.5, static_cast<const char*>(nullptr));
  EXPECT_EQ(f.Message(0), "True -12345678901 Pear (null) 1, 2, 3");
  EXPECT_EQ(f.Message(1), "False 7 text some ");
  EXPECT_EQ(f.Message(2), "01:30:05 1.02:00:01.5000000 00:00:00 2.5 (null)");
}

TEST(LogEventTest, SchemaValuesPrintTheirNamesInUpperCamelCase) {
  namespace v1 = tovanremotedesktop::ipc::v1;
  Fixture f;
  f.log.Log<"LogLine">(v1::INPUT_DESKTOP_WINLOGON);
  f.log.Log<"LogLine">(v1::UPDATE_HOLD_OUTCOME_SESSION_CONNECTED);
  f.log.Log<"LogLine">(static_cast<v1::InputDesktop>(99));
  EXPECT_EQ(f.Message(0), "Winlogon");
  EXPECT_EQ(f.Message(1), "SessionConnected");
  EXPECT_EQ(f.Message(2), "99");
  EXPECT_EQ(SchemaValueName("CLOSE_BLOCK_HOLDER_NONE", "CloseBlockHolder"), "None");
}

TEST(LogEventTest, FormatsAndStateRecordOrder) {
  Fixture f;
  auto until = std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + 20h + 1min + 2s + 345ms;
  f.log.Log<"LogFormats">(2.4, until);
  f.log.Log<"LogFormats">(2.5, until);
  f.log.Log<"LogReordered">("one", "two");
  EXPECT_EQ(f.Message(0), "2 s until 2026-12-21T20:01:02.3450000+00:00.");
  EXPECT_EQ(f.Message(1), "3 s until 2026-12-21T20:01:02.3450000+00:00.");
  EXPECT_EQ(f.Message(2), "two then one, two again.");
  f.log.Log<"LogBraces">(5);
  EXPECT_EQ(f.Message(3), "{kept} 5 }");
}

TEST(LogEventTest, FailuresFollowTheMessageOnTheSameLine) {
  Fixture f;
  try {
    try {
      throw interop::IoException("open failed: errno 2.");
    } catch (...) {
      std::throw_with_nested(interop::InvalidOperationException("Outer\nfailure."));
    }
  } catch (const std::exception& e) {
    f.log.LogWith<"LogFailed">(e);
  }
  f.log.LogWith<"LogFailed">(nullptr);
  ASSERT_EQ(f.sink->lines.size(), 2u);
  EXPECT_THAT(f.sink->lines[0],
              ::testing::EndsWith(" fail: TovanRemoteDesktop.Test[3] It failed: see below. "
                                  "InvalidOperationException: Outer failure. ---> IoException: "
                                  "open failed: errno 2.\n"));
  EXPECT_THAT(f.sink->lines[1], ::testing::EndsWith("[3] It failed: see below.\n"));
}

struct Counted {
  static inline int renders = 0;
};
std::string LogText(const Counted&) {
  ++Counted::renders;
  return "counted";
}

TEST(LogEventTest, DisabledLevelsRenderNothing) {
  Fixture f;
  f.log.Log<"LogQuiet">(Counted{});
  EXPECT_EQ(Counted::renders, 0);
  EXPECT_TRUE(f.sink->lines.empty());
  LoggerFactory debug(f.sink, LogLevel::Debug);
  EventLog<TestEvents>(debug).Log<"LogQuiet">(Counted{});
  EXPECT_EQ(Counted::renders, 1);
  EXPECT_THAT(f.sink->lines,
              ElementsAre(::testing::HasSubstr("dbug: TovanRemoteDesktop.Test[4] Debug counted.")));
}

TEST(LogEventTest, ConcurrentEntriesStayWhole) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i)
        f.log.Log<"LogLine">(std::string(100, static_cast<char>('a' + t)));
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_EQ(f.sink->lines.size(), 800u);
  for (const auto& line : f.sink->lines) {
    std::string tail = line.substr(line.size() - 101, 100);
    EXPECT_EQ(tail, std::string(100, tail[0]));
  }
}

template <class... Tables>
std::vector<std::pair<std::string_view, const LogEvent*>> AllEvents() {
  std::vector<std::pair<std::string_view, const LogEvent*>> all;
  (
      [&] {
        for (const LogEvent& e : Tables::kEvents) all.emplace_back(Tables::kCategory, &e);
      }(),
      ...);
  return all;
}

TEST(LogCatalogueTest, IdsAreUniqueAndInTheirBlocksTemplatesWellFormed) {
  auto all =
      AllEvents<HelperSupervisorLogEvents, IndicatorSupervisorLogEvents, VideoRelayLogEvents,
                CompanionLogEvents, ControlSocketServiceEvents, ConsoleInputServiceEvents,
                CrashReportCountEvents, EndpointWatchServiceEvents,
                StandardErrorRotationServiceEvents, SystemPowerServiceEvents, EnrollmentLogEvents,
                RelayLogEvents, RelayServiceEvents, AccessKeyReportLogEvents, KeepAwakeLogEvents,
                AuditTrailLogEvents, AuditUploadLogEvents, CloseBlockLogEvents, StopBlockLogEvents,
                UpdateCheckLogEvents, UpdaterLogEvents, UpdateHoldsEvents>();
  EXPECT_EQ(all.size(), 235u);
  std::set<int> ids;
  std::map<int, std::string_view> block_category;
  for (auto [category, e] : all) {
    SCOPED_TRACE(e->id);
    EXPECT_TRUE(ids.insert(e->id).second) << "duplicate id";
    EXPECT_TRUE(category.starts_with("TovanRemoteDesktop."));
    EXPECT_GE(detail::CountPlaceholders(e->message_template), 0);
    EXPECT_GE(e->id % 100, 1);
    int block = e->id / 100;
    // One component per block; 301 and 401 share the relay service's category.
    auto [it, fresh] = block_category.emplace(block, category);
    if (!fresh) {
      EXPECT_EQ(it->second, category);
    }
    if (!e->arguments.empty()) {
      EXPECT_GE(detail::CountNames(e->arguments), 1);
    }
  }
  // The debug events are declared and silent.
  for (int id : {103, 625, 2303, 2317}) {
    auto it = std::find_if(all.begin(), all.end(), [&](auto& p) { return p.second->id == id; });
    ASSERT_NE(it, all.end());
    EXPECT_EQ(it->second->level, LogLevel::Debug);
  }
  const LogEvent* e1501 = FindEvent<StandardErrorRotationServiceEvents>(1501);
  ASSERT_NE(e1501, nullptr);
  EXPECT_EQ(e1501->name, "LogRotated");
}

TEST(LogCatalogueTest, TwiceNamedValue) {
  Fixture f;
  EventLog<EnrollmentLogEvents> log(f.factory);
  log.Log<"LogOtherBackend">("kept.example", "own.example");
  ASSERT_EQ(f.sink->lines.size(), 1u);
  EXPECT_THAT(f.sink->lines[0],
              ::testing::HasSubstr("at kept.example, not by this daemon's at own.example: it isn't "
                                   "used, and there is no relay connection. Enroll again with an "
                                   "install command for own.example,"));
}

TEST(LogRateLimitTest, OneEntryOfAKindPerIntervalWithTheCountHeldBack) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<ManualClock>();
  LogRateLimit limit(60s, clock);
  struct Step {
    std::chrono::seconds after;  // since the previous step
    uint64_t kind;
    std::optional<uint64_t> held_back;  // none: held back itself
  };
  const Step steps[] = {
      {0s, 1, 0},              // the first of a kind
      {0s, 1, std::nullopt},   // the same kind at once
      {0s, 2, 0},              // another kind has an interval of its own
      {59s, 1, std::nullopt},  // still within the interval
      {1s, 1, 2},              // 60 s after the one let through, with the two held
      {30s, 1, std::nullopt},  // the interval counts from the latest let through
      {30s, 1, 1},
      {0s, 2, 0},  // long since its last one, nothing held back
  };
  for (const Step& step : steps) {
    clock->Advance(step.after);
    EXPECT_EQ(limit.Take(step.kind), step.held_back)
        << "kind " << step.kind << " at " << clock->MonotonicNow().time_since_epoch().count();
  }
  EXPECT_NE(LogRateLimit::Kind(621, 1), LogRateLimit::Kind(605, 1));
  EXPECT_EQ(LogRateLimit::Kind(307, "empty"), LogRateLimit::Kind(307, std::string("empty")));
}

}  // namespace
}  // namespace trd::daemon::host::logging
