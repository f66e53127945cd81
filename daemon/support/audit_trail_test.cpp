// The audit trail over a store in memory: rate limits and their summaries, the reserve for
// session events, shedding, Full, drop reports, a full queue, a failing store.
#include "daemon/support/audit_trail.h"

#include <gtest/gtest.h>

#include <map>

#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/support/audit_event_format.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono_literals;

// Records as the store keeps them; fails while told to.
class MemoryStore final : public IAuditStore {
 public:
  AuditOpened Open() override {
    std::lock_guard lock(mutex);
    if (failing) throw AuditStoreException("The audit folder can't be used: test.");
    uint64_t highest = records.empty() ? 0 : records.rbegin()->first;
    return {static_cast<int32_t>(records.size()), std::max(highest, mark)};
  }
  void Append(uint64_t sequence, std::string_view bytes) override {
    std::lock_guard lock(mutex);
    if (failing) throw AuditStoreException("Audit event couldn't be kept: test.");
    records[sequence] = std::string(bytes);
  }
  std::vector<AuditRecord> ReadAfter(uint64_t, int32_t, int64_t) override { return {}; }
  int32_t RemoveThrough(uint64_t) override { return 0; }
  void SetAside(uint64_t) override {}

  // The "type" of every record, in order, with "(n)" for an eventsDropped's count.
  std::vector<std::string> Types() {
    std::lock_guard lock(mutex);
    std::vector<std::string> types;
    for (const auto& [n, json] : records) {
      const size_t at = json.find("\"type\":\"") + 8;
      std::string type = json.substr(at, json.find('"', at) - at);
      if (type == "eventsDropped" || type == "eventsLimited") {
        const size_t c = json.find("\"count\":") + 8;
        type += "(" + json.substr(c, json.find_first_of(",}", c) - c) + ")";
      }
      types.push_back(type);
    }
    return types;
  }

  std::mutex mutex;
  std::map<uint64_t, std::string> records;
  uint64_t mark = 0;
  bool failing = false;
};

class ManualAuditClock final : public IAuditClock {
 public:
  AuditTime Now() const override {
    std::lock_guard lock(mutex_);
    return {utc_, 0s};
  }
  std::chrono::steady_clock::time_point MonotonicNow() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  void Advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    utc_ += std::chrono::duration_cast<UtcTime::duration>(by);
    mono_ += by;
  }

 private:
  mutable std::mutex mutex_;
  UtcTime utc_ = UtcTime(std::chrono::hours(24 * 20000));
  std::chrono::steady_clock::time_point mono_{std::chrono::hours(1)};
};

struct Fixture {
  explicit Fixture(int32_t capacity = AuditTrail::kDaemonCapacity,
                   std::chrono::milliseconds retry = 30s) {
    trail = std::make_shared<AuditTrail>(store, std::make_shared<AuditTrailLog>(loggers.factory),
                                         clock, AuditTrail::Settings{capacity, retry});
  }
  void Preload(int n) {
    for (int i = 1; i <= n; ++i) store->records[i] = "{\"type\":\"deviceRemoved\"}";
  }
  // Runs the writer over what is queued: its last drain at the stop writes everything.
  void RunToTheEnd() {
    base::CancellationSource stop;
    stop.Cancel();
    io.Run([this, &stop]() { return trail->RunAsync(stop.Token()); });
  }

  host::testing::MemoryLoggers loggers;
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
  std::shared_ptr<ManualAuditClock> clock = std::make_shared<ManualAuditClock>();
  std::shared_ptr<AuditTrail> trail;
  base::testing::IoThreads io{1};
};

TEST(AuditTrailTest, RateLimitsRepeatableEventsAndSummarisesTheRefusals) {
  Fixture f;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(f.trail->Record(CtrlAltDelPressed{"s1", {}}));
  f.clock->Advance(10ms);
  const UtcTime refused_at = f.clock->Now().Instant;
  EXPECT_FALSE(f.trail->Record(CtrlAltDelPressed{"s1", {}}));
  // Another session has its own bucket.
  EXPECT_TRUE(f.trail->Record(CtrlAltDelPressed{"s2", {}}));
  f.clock->Advance(60s);
  EXPECT_TRUE(f.trail->Record(CtrlAltDelPressed{"s1", {}}));
  f.RunToTheEnd();
  const std::vector<std::string> types = f.store->Types();
  ASSERT_EQ(types.size(), 23u);
  EXPECT_EQ(types[21], "eventsLimited(1)");
  EXPECT_EQ(types[22], "ctrlAltDel");
  EXPECT_NE(
      f.store->records[22].find(R"("event":"ctrlAltDel","sessionId":"s1","count":1,"since":")" +
                                AuditEventFormat::Time(refused_at) + "\"}"),
      std::string::npos);
}

TEST(AuditTrailTest, ASessionsEndFlushesItsSummariesAndForgetsItsSources) {
  Fixture f;
  for (int i = 0; i < 22; ++i) f.trail->Record(ClipboardCrossed{"s1", {}, 1, {}});
  f.trail->Record(SessionEnded{"s1", SessionEndReason::ViewerLeft});
  // Forgotten: twenty more pass at once.
  int passed = 0;
  for (int i = 0; i < 20; ++i) passed += f.trail->Record(ClipboardCrossed{"s1", {}, 1, {}});
  EXPECT_EQ(passed, 20);
  f.RunToTheEnd();
  const std::vector<std::string> types = f.store->Types();
  EXPECT_EQ(types[20], "eventsLimited(2)");
  EXPECT_EQ(types[21], "sessionEnded");
  EXPECT_EQ(types.size(), 42u);
}

TEST(AuditLimiterTest, WhatCountsAsRepeatable) {
  AuditLimiter limiter;
  std::vector<EventsLimited> summaries;
  const AuditTime now{};
  const auto mono = std::chrono::steady_clock::time_point{};
  using V = AuditLimiter::Verdict;
  // The first binding never counts; the same account in other letter case does.
  EXPECT_EQ(limiter.Admit(now, mono, SessionBound{"s", "abc-d"}, summaries), V::Admitted);
  EXPECT_EQ(limiter.Admit(now, mono, SessionBound{"s", "ABC-D"}, summaries), V::AdmittedRepeatable);
  EXPECT_EQ(limiter.Admit(now, mono, SessionBound{"s", "OTHER"}, summaries), V::Admitted);
  // A Stop that ended sessions is never limited; one that ended none is.
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(limiter.Admit(now, mono, LocalStopPressed{"a", 2, {}}, summaries), V::Admitted);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(limiter.Admit(now, mono, LocalStopPressed{"a", 0, {}}, summaries),
              V::AdmittedRepeatable);
  }
  EXPECT_EQ(limiter.Admit(now, mono, LocalStopPressed{"a", 0, {}}, summaries), V::Refused);
  EXPECT_TRUE(AuditLimiter::IsRepeatable(EventsLimited{}));
  EXPECT_TRUE(AuditLimiter::IsRepeatable(SessionDeclined{}));
  EXPECT_FALSE(AuditLimiter::IsRepeatable(SessionBound{}));
  EXPECT_FALSE(AuditLimiter::IsRepeatable(SessionEnded{}));
  limiter.Flush(summaries);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0], (EventsLimited{"localStop", std::nullopt, 1, {}}));
}

TEST(AuditTrailTest, TheReserveForSessionsShedsThenFillsAndReportsWhatWasLost) {
  Fixture f(10);
  f.Preload(8);                                        // the shed limit of capacity 10
  f.trail->Record(ClipboardCrossed{"s1", {}, 1, {}});  // shed
  f.trail->Record(SessionEnded{"s1", SessionEndReason::ViewerLeft});  // the 9th: Full
  f.trail->Record(SessionEnded{"s2", SessionEndReason::ViewerLeft});  // dropped; report 10th
  f.trail->Record(SessionEnded{"s3", SessionEndReason::ViewerLeft});  // dropped
  f.RunToTheEnd();
  const std::vector<std::string> types = f.store->Types();
  ASSERT_EQ(types.size(), 10u);
  EXPECT_EQ(types[8], "sessionEnded");
  EXPECT_EQ(types[9], "eventsDropped(2)");
  EXPECT_EQ(f.trail->Status(), (AuditTrailStatus{AuditTrailState::Full, 10, 3}));
  EXPECT_FALSE(f.trail->IsRecording());
  EXPECT_EQ(f.loggers.log->Ids(), (std::vector<int>{1004, 1003}));
  f.trail->Released(5);
  EXPECT_TRUE(f.trail->IsRecording());
  EXPECT_EQ(f.trail->Status().Reported(), pb::AUDIT_STATE_RECORDING);
  EXPECT_THROW(f.trail->Released(-1), host::interop::ArgumentException);
}

TEST(AuditTrailTest, ShedEventsAreReportedAtShutdownWhenThereIsRoom) {
  Fixture f(10);
  f.Preload(8);
  f.trail->Record(ConsoleViewChanged{});
  f.trail->Record(CtrlAltDelPressed{"s", {}});
  f.RunToTheEnd();
  EXPECT_EQ(f.store->Types().back(), "eventsDropped(2)");
}

TEST(AuditTrailTest, AFullQueueDropsAtOnceAndTheLossIsReported) {
  Fixture f;
  for (size_t i = 0; i < AuditTrail::kQueueCapacity; ++i) {
    ASSERT_TRUE(f.trail->Record(SessionEnded{"s" + std::to_string(i), {}}));
  }
  EXPECT_FALSE(f.trail->Record(SessionEnded{"late", {}}));
  EXPECT_EQ(f.trail->Status().Dropped, 1);
  f.RunToTheEnd();
  const std::vector<std::string> types = f.store->Types();
  // The loss is reported before the next session event is kept.
  ASSERT_EQ(types.size(), 1001u);
  EXPECT_EQ(types.front(), "eventsDropped(1)");
}

TEST(AuditTrailTest, AFailingStoreIsFailingUntilItCanBeWrittenAgain) {
  Fixture f(AuditTrail::kDaemonCapacity, 20ms);
  f.store->failing = true;
  f.trail->Record(SessionEnded{"s1", {}});
  base::CancellationSource stop;
  auto run = f.io.Start([&]() { return f.trail->RunAsync(stop.Token()); });
  ASSERT_TRUE(f.loggers.log->WaitFor(1001));
  EXPECT_EQ(f.trail->Status().State, AuditTrailState::Failing);
  EXPECT_EQ(f.trail->Status().Reported(), pb::AUDIT_STATE_FAILING);
  EXPECT_FALSE(f.trail->IsRecording());
  {
    std::lock_guard lock(f.store->mutex);
    f.store->failing = false;
  }
  // The retry opens the folder and reports the event lost while failing.
  ASSERT_TRUE(f.loggers.log->WaitFor(1002));
  EXPECT_TRUE(f.trail->IsRecording());
  f.trail->Record(SessionEnded{"s2", {}});
  stop.Cancel();
  ASSERT_TRUE(base::testing::Ready(run));
  EXPECT_EQ(f.store->Types(), (std::vector<std::string>{"eventsDropped(1)", "sessionEnded"}));
  EXPECT_EQ(f.trail->KeptThrough(), 2u);
}

TEST(AuditTrailTest, RefusesWhatItCantWorkWith) {
  auto store = std::make_shared<MemoryStore>();
  auto log = std::make_shared<AuditTrailLog>(host::logging::Logger());
  auto clock = std::make_shared<ManualAuditClock>();
  EXPECT_THROW(AuditTrail(nullptr, log, clock), host::interop::ArgumentException);
  EXPECT_THROW(AuditTrail(store, log, clock, {1, 30s}), host::interop::ArgumentException);
  AuditTrail trail(store, log, clock);
  EXPECT_EQ(trail.Status().State, AuditTrailState::Starting);
  EXPECT_EQ(trail.ShedLimit(), 80'000);
  EXPECT_FALSE(trail.KeptThrough());
}

}  // namespace
}  // namespace trd::daemon::support
