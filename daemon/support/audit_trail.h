// The audit trail: the daemon's single writer of audit records.
//
// Any part hands it an event (`Record`, any thread, never waits on the disk): the trail
// stamps the moment, applies the rate limits, and queues the event (at most 1000 waiting). One
// writer task (`RunAsync`) numbers each queued event and keeps it in the store. The store is
// bounded by `capacity` records: once four fifths are held, repeatable events (Ctrl-Alt-Del,
// clipboard, desktop changes, a Stop that ended nothing, declines, repeated bindings) are
// counted rather than kept, keeping a reserve for session events; with capacity - 1 held the
// trail is Full and new sessions are declined. What it drops or sheds is reported later in
// one `EventsDropped` record, so a reader always sees where events are missing.
//
// `IAuditTrail` is what the event sources call; tests of those sources use
// `testing::RecordingAuditTrail` (testing/recording_audit_trail.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/bounded_channel.h"
#include "base/cancellation.h"
#include "daemon/host/logging/audit_events.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/support/audit_event.h"
#include "daemon/support/audit_folder.h"

namespace trd::daemon::support {

enum class AuditTrailState : int32_t { Starting = 0, Recording = 1, Full = 2, Failing = 3 };

struct AuditTrailStatus {
  AuditTrailState State = AuditTrailState::Starting;
  int32_t Pending = 0;  // records the folder holds, as far as the trail knows
  int64_t Dropped = 0;  // events dropped or shed since the daemon started
  // The state as the status answer carries it: Starting 1, Recording 2, Full 3, Failing 4.
  pb::AuditState Reported() const;
  friend bool operator==(const AuditTrailStatus&, const AuditTrailStatus&) = default;
};

class IAuditTrail {
 public:
  virtual ~IAuditTrail() = default;
  // Admits the event through the rate limits and queues it. True when the event itself was
  // queued; false when the rate limit refused it or the queue was full (the loss is counted).
  // Callers write their matching log line only on true.
  virtual bool Record(AuditEvent event) = 0;
  // True only while the trail is Recording: new viewer sessions are admitted only then.
  virtual bool IsRecording() const = 0;
  virtual AuditTrailStatus Status() const = 0;
};

// The moment of recording with its UTC offset, and the monotonic clock that times the rate
// limits.
class IAuditClock {
 public:
  virtual ~IAuditClock() = default;
  virtual AuditTime Now() const = 0;
  virtual std::chrono::steady_clock::time_point MonotonicNow() const = 0;
};

// The system's time with the local offset in force.
class SystemAuditClock final : public IAuditClock {
 public:
  AuditTime Now() const override;
  std::chrono::steady_clock::time_point MonotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
};

class IAuditTrailLog {
 public:
  virtual ~IAuditTrailLog() = default;
  virtual void LogUnwritable(const std::exception& failure) = 0;
  virtual void LogWritable() = 0;
  virtual void LogFull(int32_t capacity) = 0;
  virtual void LogRepeatableFull(int32_t limit) = 0;
};

class AuditTrailLog final : public IAuditTrailLog {
 public:
  explicit AuditTrailLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  explicit AuditTrailLog(const host::logging::LoggerFactory& factory) : log_(factory) {}
  void LogUnwritable(const std::exception& failure) override {
    log_.LogWith<"LogUnwritable">(failure);
  }
  void LogWritable() override { log_.Log<"LogWritable">(); }
  void LogFull(int32_t capacity) override { log_.Log<"LogFull">(capacity); }
  void LogRepeatableFull(int32_t limit) override { log_.Log<"LogRepeatableFull">(limit); }

 private:
  host::logging::EventLog<host::logging::AuditTrailLogEvents> log_;
};

// Tokens refilled one per `refill` up to `burst`.
class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(int32_t burst, Clock::duration refill);
  bool TryTake(Clock::time_point now);

 private:
  int32_t burst_;
  Clock::duration refill_;
  int32_t tokens_;
  std::optional<Clock::time_point> refill_start_;
};

// The rate limits of repeatable events: per kind and session, 20 at once and then one a
// minute; a refused run is summarised in one `EventsLimited` when the kind passes again, when
// a session ends, and at shutdown.
class AuditLimiter {
 public:
  enum class Verdict { Refused, Admitted, AdmittedRepeatable };
  static constexpr int32_t kBurst = 20;
  static constexpr std::chrono::seconds kRefill{60};

  // Summaries that must be queued before the event go into `summaries`. `now` is the
  // recording moment; `monotonic` times the buckets.
  Verdict Admit(const AuditTime& now, std::chrono::steady_clock::time_point monotonic,
                const AuditEvent& event, std::vector<EventsLimited>& summaries);
  // A summary for every source with refusals, in the map's order.
  void Flush(std::vector<EventsLimited>& summaries);
  static bool IsRepeatable(const AuditEvent& event);

 private:
  struct Source {
    TokenBucket bucket{kBurst, kRefill};
    int32_t refused = 0;
    UtcTime first_refusal{};
  };
  using Key = std::pair<std::string, std::optional<std::string>>;
  static void Summarise(const Key& key, Source& source, std::vector<EventsLimited>& summaries);

  std::map<Key, Source> sources_;
  std::set<std::pair<std::string, std::string>> bound_;
};

class AuditTrail final : public IAuditTrail {
 public:
  static constexpr int32_t kDaemonCapacity = 100'000;
  static constexpr size_t kQueueCapacity = 1000;
  static constexpr std::chrono::seconds kRetry{30};

  struct Settings {
    int32_t capacity = kDaemonCapacity;
    // While failing, the writer tries the store again after this long without new events.
    std::chrono::steady_clock::duration retry = kRetry;
  };

  // Missing store, log or time are argument errors ("store", "log", "time"); a capacity
  // below 2 is out of range ("capacity").
  AuditTrail(std::shared_ptr<IAuditStore> store, std::shared_ptr<IAuditTrailLog> log,
             std::shared_ptr<IAuditClock> time, Settings settings);
  AuditTrail(std::shared_ptr<IAuditStore> store, std::shared_ptr<IAuditTrailLog> log,
             std::shared_ptr<IAuditClock> time)
      : AuditTrail(std::move(store), std::move(log), std::move(time), Settings{}) {}

  bool Record(AuditEvent event) override;
  bool IsRecording() const override;
  AuditTrailStatus Status() const override;

  // The number of the last record kept; none before the folder was opened.
  std::optional<uint64_t> KeptThrough() const;
  // Fires when the next record is kept (or the folder is opened).
  base::CancellationToken NextKept() const;
  // The upload removed `count` record files. A negative count is out of range ("count").
  void Released(int64_t count);
  // The upload set `count` records aside that the backend refused for good: they leave the
  // folder's count and are reported in the next `EventsDropped`. Out of range when negative.
  void SetAside(int64_t count);

  // The writer task, until `stop` fires; then flushes the limiter and drains once more.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken stop);

  int32_t Capacity() const { return capacity_; }
  int32_t ShedLimit() const { return shed_limit_; }

 private:
  struct Entry {
    AuditTime time;
    AuditEvent event;
    bool repeatable = false;
  };

  bool Queue(Entry entry);
  void Drop(const AuditTime& time, bool shed);
  bool EnsureOpen();
  bool Drain(bool final);
  bool Write(Entry entry);
  bool WriteDropReport(bool force, int32_t reserve);
  bool Append(const AuditTime& time, const AuditEvent& event);
  void Fail(const std::exception& failure);
  void DropQueued();
  void CompleteKept();

  std::shared_ptr<IAuditStore> store_;
  std::shared_ptr<IAuditTrailLog> log_;
  std::shared_ptr<IAuditClock> time_;
  const int32_t capacity_;
  const int32_t shed_limit_;
  const std::chrono::steady_clock::duration retry_;
  base::BoundedChannel<Entry> queue_{kQueueCapacity};

  // The record lock: the limiter and the order of queueing.
  std::mutex record_mutex_;
  AuditLimiter limiter_;
  std::vector<EventsLimited> summaries_;

  uint64_t last_sequence_ = 0;  // the writer task's alone

  // The state lock: everything below.
  mutable std::mutex state_mutex_;
  int32_t kept_count_ = 0;
  int32_t dropped_count_ = 0;
  int32_t shed_count_ = 0;
  std::optional<UtcTime> dropped_since_;
  std::optional<UtcTime> shed_since_;
  int64_t lost_count_ = 0;
  bool opened_ = false;
  bool failing_ = false;
  std::optional<uint64_t> kept_through_;
  base::CancellationSource kept_;
};

}  // namespace trd::daemon::support
