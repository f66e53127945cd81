#include "daemon/support/audit_trail.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"
#include "daemon/support/audit_event_format.h"

namespace trd::daemon::support {

pb::AuditState AuditTrailStatus::Reported() const {
  switch (State) {
    case AuditTrailState::Starting:
      return pb::AUDIT_STATE_STARTING;
    case AuditTrailState::Recording:
      return pb::AUDIT_STATE_RECORDING;
    case AuditTrailState::Full:
      return pb::AUDIT_STATE_FULL;
    case AuditTrailState::Failing:
      return pb::AUDIT_STATE_FAILING;
  }
  return pb::AUDIT_STATE_UNSPECIFIED;
}

AuditTime SystemAuditClock::Now() const {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  return AuditTime{now, std::chrono::seconds(local.tm_gmtoff)};
}

}  // namespace trd::daemon::support

namespace trd::daemon::support {

namespace {

constexpr int32_t kMaxCount = std::numeric_limits<int32_t>::max();

int32_t Increment(int32_t n) { return n == kMaxCount ? n : n + 1; }

std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The kind and key a repeatable event is limited by; none for an event that never is.
std::optional<std::pair<std::string, std::optional<std::string>>> LimitedKind(
    const AuditEvent& event) {
  if (const auto* e = std::get_if<CtrlAltDelPressed>(&event)) {
    return std::pair{std::string("ctrlAltDel"), std::optional(e->SessionId)};
  }
  if (const auto* e = std::get_if<ClipboardCrossed>(&event)) {
    return std::pair{std::string("clipboard"), std::optional(e->SessionId)};
  }
  if (std::holds_alternative<ConsoleViewChanged>(event)) {
    return std::pair{std::string("consoleViewChanged"), std::optional<std::string>()};
  }
  if (const auto* e = std::get_if<LocalStopPressed>(&event); e && e->SessionsEnded == 0) {
    return std::pair{std::string("localStop"), std::optional<std::string>()};
  }
  if (std::holds_alternative<SessionDeclined>(event)) {
    return std::pair{std::string("sessionDeclined"), std::optional<std::string>()};
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// TokenBucket and AuditLimiter

TokenBucket::TokenBucket(int32_t burst, Clock::duration refill)
    : burst_(burst), refill_(refill), tokens_(burst) {
  if (burst_ < 1) throw host::interop::ArgumentOutOfRangeException("burst");
  if (refill_ <= Clock::duration::zero())
    throw host::interop::ArgumentOutOfRangeException("refill");
}

bool TokenBucket::TryTake(Clock::time_point now) {
  if (refill_start_) {
    if (now < *refill_start_) {
      refill_start_ = now;
    } else {
      const int64_t n = (now - *refill_start_) / refill_;
      if (n > 0) {
        tokens_ = static_cast<int32_t>(std::min<int64_t>(tokens_ + n, burst_));
        if (tokens_ < burst_) {
          *refill_start_ += n * refill_;
        } else {
          refill_start_.reset();
        }
      }
    }
  }
  if (tokens_ == 0) return false;
  if (tokens_ == burst_) refill_start_ = now;
  --tokens_;
  return true;
}

void AuditLimiter::Summarise(const Key& key, Source& source,
                             std::vector<EventsLimited>& summaries) {
  summaries.push_back(EventsLimited{key.first, key.second, source.refused, source.first_refusal});
  source.refused = 0;
}

AuditLimiter::Verdict AuditLimiter::Admit(const AuditTime& now,
                                          std::chrono::steady_clock::time_point monotonic,
                                          const AuditEvent& event,
                                          std::vector<EventsLimited>& summaries) {
  std::optional<Key> key;
  if (const auto* ended = std::get_if<SessionEnded>(&event)) {
    Flush(summaries);
    std::erase_if(sources_, [&](const auto& s) { return s.first.second == ended->SessionId; });
    std::erase_if(bound_, [&](const auto& b) { return b.first == ended->SessionId; });
    return Verdict::Admitted;
  }
  if (const auto* bound = std::get_if<SessionBound>(&event)) {
    if (bound_.emplace(bound->SessionId, Upper(bound->AccountSid)).second) {
      return Verdict::Admitted;
    }
    key = Key{"sessionBound", bound->SessionId};
  } else {
    key = LimitedKind(event);
    if (!key) return Verdict::Admitted;
  }
  Source& source = sources_[*key];
  if (!source.bucket.TryTake(monotonic)) {
    if (source.refused == 0) source.first_refusal = now.Instant;
    source.refused = Increment(source.refused);
    return Verdict::Refused;
  }
  if (source.refused > 0) Summarise(*key, source, summaries);
  return Verdict::AdmittedRepeatable;
}

void AuditLimiter::Flush(std::vector<EventsLimited>& summaries) {
  for (auto& [key, source] : sources_) {
    if (source.refused > 0) Summarise(key, source, summaries);
  }
}

bool AuditLimiter::IsRepeatable(const AuditEvent& event) {
  return std::holds_alternative<EventsLimited>(event) || LimitedKind(event).has_value();
}

// ---------------------------------------------------------------------------
// AuditTrail

AuditTrail::AuditTrail(std::shared_ptr<IAuditStore> store, std::shared_ptr<IAuditTrailLog> log,
                       std::shared_ptr<IAuditClock> time, Settings settings)
    : store_(std::move(store)),
      log_(std::move(log)),
      time_(std::move(time)),
      capacity_(settings.capacity),
      shed_limit_(settings.capacity - settings.capacity / 5),
      retry_(settings.retry) {
  if (!store_) throw host::interop::ArgumentException("store");
  if (!log_) throw host::interop::ArgumentException("log");
  if (!time_) throw host::interop::ArgumentException("time");
  if (capacity_ < 2) throw host::interop::ArgumentOutOfRangeException("capacity");
}

bool AuditTrail::Record(AuditEvent event) {
  std::lock_guard record(record_mutex_);
  const AuditTime now = time_->Now();
  summaries_.clear();
  const AuditLimiter::Verdict verdict =
      limiter_.Admit(now, time_->MonotonicNow(), event, summaries_);
  for (EventsLimited& summary : summaries_) Queue(Entry{now, std::move(summary), true});
  if (verdict == AuditLimiter::Verdict::Refused) return false;
  return Queue(Entry{now, std::move(event), verdict == AuditLimiter::Verdict::AdmittedRepeatable});
}

bool AuditTrail::Queue(Entry entry) {
  if (queue_.TryWrite(std::move(entry))) return true;
  Drop(entry.time, /*shed=*/false);
  return false;
}

void AuditTrail::Drop(const AuditTime& time, bool shed) {
  std::lock_guard lock(state_mutex_);
  int32_t& count = shed ? shed_count_ : dropped_count_;
  std::optional<UtcTime>& since = shed ? shed_since_ : dropped_since_;
  count = Increment(count);
  ++lost_count_;
  if (!since) since = time.Instant;
}

bool AuditTrail::IsRecording() const { return Status().State == AuditTrailState::Recording; }

AuditTrailStatus AuditTrail::Status() const {
  std::lock_guard lock(state_mutex_);
  AuditTrailState state = failing_                      ? AuditTrailState::Failing
                          : !opened_                    ? AuditTrailState::Starting
                          : kept_count_ < capacity_ - 1 ? AuditTrailState::Recording
                                                        : AuditTrailState::Full;
  return AuditTrailStatus{state, kept_count_, lost_count_};
}

std::optional<uint64_t> AuditTrail::KeptThrough() const {
  std::lock_guard lock(state_mutex_);
  return kept_through_;
}

base::CancellationToken AuditTrail::NextKept() const {
  std::lock_guard lock(state_mutex_);
  return kept_.Token();
}

void AuditTrail::Released(int64_t count) {
  if (count < 0) throw host::interop::ArgumentOutOfRangeException("count");
  std::lock_guard lock(state_mutex_);
  kept_count_ = static_cast<int32_t>(std::max<int64_t>(0, kept_count_ - count));
}

void AuditTrail::SetAside(int64_t count) {
  if (count < 0) throw host::interop::ArgumentOutOfRangeException("count");
  const UtcTime now = time_->Now().Instant;
  std::lock_guard lock(state_mutex_);
  kept_count_ = static_cast<int32_t>(std::max<int64_t>(0, kept_count_ - count));
  dropped_count_ = static_cast<int32_t>(std::min<int64_t>(kMaxCount, dropped_count_ + count));
  lost_count_ += count;
  if (!dropped_since_) dropped_since_ = now;
}

void AuditTrail::CompleteKept() {
  base::CancellationSource kept;
  {
    std::lock_guard lock(state_mutex_);
    kept = std::exchange(kept_, base::CancellationSource());
  }
  kept.Cancel();
}

void AuditTrail::Fail(const std::exception& failure) {
  bool was_failing;
  {
    std::lock_guard lock(state_mutex_);
    was_failing = std::exchange(failing_, true);
  }
  if (!was_failing) log_->LogUnwritable(failure);
}

bool AuditTrail::EnsureOpen() {
  {
    std::lock_guard lock(state_mutex_);
    if (opened_) return true;
  }
  AuditOpened opened;
  try {
    opened = store_->Open();
  } catch (const AuditStoreException& e) {
    Fail(e);
    return false;
  }
  last_sequence_ = opened.Highest;
  bool was_failing;
  {
    std::lock_guard lock(state_mutex_);
    opened_ = true;
    kept_count_ = opened.Count;
    kept_through_ = opened.Highest;
    was_failing = std::exchange(failing_, false);
  }
  if (was_failing) log_->LogWritable();
  if (opened.Count >= shed_limit_ && shed_limit_ < capacity_ - 1)
    log_->LogRepeatableFull(shed_limit_);
  if (opened.Count >= capacity_ - 1) log_->LogFull(capacity_);
  CompleteKept();
  return true;
}

bool AuditTrail::Append(const AuditTime& time, const AuditEvent& event) {
  const uint64_t number = last_sequence_ + 1;
  const std::string bytes = AuditEventFormat::Write(number, time, event);
  try {
    store_->Append(number, bytes);
  } catch (const AuditStoreException& e) {
    Fail(e);
    return false;
  }
  last_sequence_ = number;
  bool was_failing;
  int32_t kept;
  {
    std::lock_guard lock(state_mutex_);
    kept = ++kept_count_;
    kept_through_ = number;
    was_failing = std::exchange(failing_, false);
  }
  if (was_failing) log_->LogWritable();
  if (kept == shed_limit_ && shed_limit_ < capacity_ - 1) log_->LogRepeatableFull(shed_limit_);
  if (kept == capacity_ - 1) log_->LogFull(capacity_);
  CompleteKept();
  return true;
}

bool AuditTrail::WriteDropReport(bool force, int32_t reserve) {
  int32_t d, s;
  UtcTime since;
  {
    std::lock_guard lock(state_mutex_);
    if (dropped_count_ == 0 && (shed_count_ == 0 || !force)) return true;
    if (static_cast<int64_t>(kept_count_) + reserve >= capacity_) return false;
    d = dropped_count_;
    s = shed_count_;
    if (dropped_since_ && shed_since_) {
      since = std::min(*dropped_since_, *shed_since_);
    } else if (dropped_since_ || shed_since_) {
      since = dropped_since_ ? *dropped_since_ : *shed_since_;
    } else {
      since = time_->Now().Instant;
    }
  }
  const int64_t total = static_cast<int64_t>(d) + s;
  if (!Append(time_->Now(),
              EventsDropped{static_cast<int32_t>(std::min<int64_t>(total, kMaxCount)), since})) {
    return false;
  }
  std::lock_guard lock(state_mutex_);
  dropped_count_ -= d;
  shed_count_ -= s;
  if (dropped_count_ == 0) dropped_since_.reset();
  if (shed_count_ == 0) shed_since_.reset();
  return true;
}

bool AuditTrail::Write(Entry entry) {
  int32_t kept;
  {
    std::lock_guard lock(state_mutex_);
    kept = kept_count_;
  }
  if (entry.repeatable && kept >= shed_limit_) {
    Drop(entry.time, /*shed=*/true);
    return true;
  }
  if (!entry.repeatable) WriteDropReport(/*force=*/true, /*reserve=*/2);
  {
    std::lock_guard lock(state_mutex_);
    kept = kept_count_;
  }
  if (kept >= capacity_ - 1) {
    Drop(entry.time, /*shed=*/false);
    // The folder's last free place takes the report of what was lost.
    WriteDropReport(/*force=*/true, /*reserve=*/0);
    return true;
  }
  if (!Append(entry.time, entry.event)) Drop(entry.time, /*shed=*/false);
  return true;
}

void AuditTrail::DropQueued() {
  while (std::optional<Entry> entry = queue_.TryRead()) Drop(entry->time, /*shed=*/false);
}

bool AuditTrail::Drain(bool final) {
  if (!EnsureOpen()) {
    DropQueued();
    return false;
  }
  while (true) {
    bool failing;
    {
      std::lock_guard lock(state_mutex_);
      failing = failing_;
    }
    if (failing && !WriteDropReport(/*force=*/false, /*reserve=*/0)) {
      DropQueued();
      return false;
    }
    std::optional<Entry> entry = queue_.TryRead();
    if (!entry) {
      if (final) WriteDropReport(/*force=*/true, /*reserve=*/0);
      return true;
    }
    Write(std::move(*entry));
  }
}

boost::asio::awaitable<void> AuditTrail::RunAsync(base::CancellationToken stop) {
  namespace asio = boost::asio;
  while (!stop.IsCancellationRequested()) {
    Drain(/*final=*/false);
    bool failing;
    {
      std::lock_guard lock(state_mutex_);
      failing = failing_;
    }
    if (!failing) {
      auto [ec, ready] = co_await queue_.WaitToReadAsync(stop, asio::as_tuple(asio::use_awaitable));
      (void)ready;
      if (ec) break;
    } else {
      // While failing, the store is tried again at the next event or after the retry time.
      auto retry = base::CancellationSource::CreateLinked(stop, retry_);
      auto [ec, ready] =
          co_await queue_.WaitToReadAsync(retry.Token(), asio::as_tuple(asio::use_awaitable));
      (void)ready;
      if (ec && stop.IsCancellationRequested()) break;
    }
  }
  {
    std::lock_guard record(record_mutex_);
    summaries_.clear();
    limiter_.Flush(summaries_);
    const AuditTime now = time_->Now();
    for (EventsLimited& summary : summaries_) Queue(Entry{now, std::move(summary), true});
  }
  Drain(/*final=*/true);
}

}  // namespace trd::daemon::support
