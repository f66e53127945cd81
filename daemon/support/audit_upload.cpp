#include "daemon/support/audit_upload.h"

#include <openssl/rand.h>

#include <algorithm>

#include "base/asio_cancellation.h"
#include "base/first_of.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/relay_access.h"

namespace trd::daemon::support {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using remote::AuditIngestionOutcome;
using remote::AuditIngestionResult;

namespace {

asio::awaitable<void> SystemDelay(Span wait, base::CancellationToken cancel) {
  co_await base::Delay(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait),
                       std::move(cancel));
}

double SystemRandom() {
  uint64_t bits = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&bits), sizeof bits) != 1) return 0.5;
  return static_cast<double>(bits >> 11) / static_cast<double>(uint64_t(1) << 53);
}

std::string_view DetailOf(const AuditIngestionResult& result) {
  return result.Detail.empty() ? std::string_view("-") : std::string_view(result.Detail);
}

// Completes when the token fires (never by itself for one that can't).
asio::awaitable<void> FiredAsync(base::CancellationToken token) {
  co_await base::WaitAsync(std::move(token));
}

}  // namespace

// ---- the log ----

void AuditUploadLog::LogSent(int32_t count, uint64_t through) {
  log_.Log<"LogSent">(count, through);
}
void AuditUploadLog::LogNotSent(AuditIngestionOutcome outcome, std::string_view detail,
                                int32_t count, uint64_t first, Span retry_in) {
  log_.Log<"LogNotSent">(outcome, detail, count, first, retry_in);
}
void AuditUploadLog::LogBadAcknowledgment(uint64_t through, uint64_t first, uint64_t last,
                                          Span retry_in) {
  log_.Log<"LogBadAcknowledgment">(through, first, last, retry_in);
}
void AuditUploadLog::Failed(const std::exception& failure, Span retry_in) {
  log_.LogWith<"LogFailed">(failure, retry_in);
}
void AuditUploadLog::NotRemoved(const std::exception& failure) {
  // Written whatever the level: sent records that stay are sent again after a restart.
  const host::logging::LogEvent* event =
      host::logging::FindEvent<host::logging::AuditUploadLogEvents>(2005);
  log_.GetLogger().Write(event->level, event->id, event->message_template,
                         host::interop::FailureText(failure));
}
void AuditUploadLog::LogSetAside(uint64_t sequence, AuditIngestionOutcome outcome,
                                 std::string_view detail) {
  log_.Log<"LogSetAside">(sequence, outcome, detail);
}

// ---- the upload ----

AuditUpload::AuditUpload(std::shared_ptr<IAuditStore> store, std::shared_ptr<AuditTrail> trail,
                         std::shared_ptr<remote::IAuditIngestion> ingestion,
                         CredentialSource credentials, std::shared_ptr<IAuditUploadLog> log,
                         Delay delay, Random random, int32_t batch_size)
    : store_(std::move(store)),
      trail_(std::move(trail)),
      ingestion_(std::move(ingestion)),
      credentials_(std::move(credentials)),
      log_(std::move(log)),
      delay_(delay ? std::move(delay) : Delay(SystemDelay)),
      random_(random ? std::move(random) : Random(SystemRandom)),
      max_batch_(std::clamp(batch_size, 1, kMaxBatch)),
      batch_size_(max_batch_) {
  if (!store_) throw host::interop::ArgumentException("store");
  if (!trail_) throw host::interop::ArgumentException("trail");
  if (!ingestion_) throw host::interop::ArgumentException("ingestion");
  if (!credentials_) throw host::interop::ArgumentException("credentials");
  if (!log_) throw host::interop::ArgumentException("log");
}

Span AuditUpload::Jitter(Span t) {
  const double r = std::clamp(random_(), 0.0, 1.0);
  return Span(static_cast<int64_t>(static_cast<double>(t.count()) * (0.5 + 0.5 * r)));
}

Span AuditUpload::Backoff(std::optional<std::chrono::seconds> retry_after) {
  const int n = failures_;
  failures_ = std::min(n + 1, kMaxFailures);
  const Span base = std::min<Span>(1s * (int64_t(1) << std::min(n, kMaxFailures)), kMaxBackoff);
  Span wait = Jitter(base);
  if (retry_after && retry_after->count() > 0) {
    wait = std::max<Span>(wait, std::min<Span>(*retry_after, kRefusedWait));
  }
  return wait;
}

bool AuditUpload::Remove(uint64_t through) {
  try {
    const int32_t removed = store_->RemoveThrough(through);
    trail_->Released(removed);
    removal_pending_.reset();
    return true;
  } catch (const AuditStoreException& e) {
    removal_pending_ = through;
    log_->NotRemoved(e);
    return false;
  }
}

Span AuditUpload::Confirm(const std::vector<AuditRecord>& batch, uint64_t through) {
  confirmed_through_ = through;
  refused_.erase(refused_.begin(), refused_.upper_bound(through));
  failures_ = 0;
  batch_size_ = std::min(batch_size_ * 2, max_batch_);
  const bool removed = Remove(through);
  const auto sent = static_cast<int32_t>(std::count_if(
      batch.begin(), batch.end(), [&](const AuditRecord& r) { return r.Sequence <= through; }));
  log_->LogSent(sent, through);
  return removed ? Span::zero() : Backoff();
}

Span AuditUpload::Answered(const AuditIngestionResult& result,
                           const std::vector<AuditRecord>& batch) {
  const uint64_t first = batch.front().Sequence;
  const uint64_t last = batch.back().Sequence;
  const auto count = static_cast<int32_t>(batch.size());
  switch (result.Outcome) {
    case AuditIngestionOutcome::Acknowledged: {
      const uint64_t through = result.AcknowledgedThrough;
      if (through < first || through > last) {
        const Span wait = Backoff();
        log_->LogBadAcknowledgment(through, first, last, wait);
        return wait;
      }
      return Confirm(batch, through);
    }
    case AuditIngestionOutcome::Malformed:
    case AuditIngestionOutcome::TooLarge:
    case AuditIngestionOutcome::Unauthorized:
    case AuditIngestionOutcome::NotAvailable: {
      const Span wait = Jitter(kRefusedWait);
      log_->LogNotSent(result.Outcome, DetailOf(result), count, first, wait);
      return wait;
    }
    case AuditIngestionOutcome::RetryLater:
    default: {
      const Span wait = Backoff(result.HasDelay ? std::optional(result.Delay) : std::nullopt);
      log_->LogNotSent(result.Outcome, DetailOf(result), count, first, wait);
      return wait;
    }
  }
}

asio::awaitable<std::optional<Span>> AuditUpload::StepAsync(base::CancellationToken stop) {
  const std::optional<uint64_t> kept_through = trail_->KeptThrough();
  if (!kept_through) co_return std::nullopt;  // the folder isn't open yet
  try {
    if (removal_pending_) {
      try {
        const int32_t removed = store_->RemoveThrough(*removal_pending_);
        trail_->Released(removed);
        removal_pending_.reset();
      } catch (const AuditStoreException&) {
        co_return Backoff();
      }
    }
    const remote::BearerCredentialPtr credential = co_await credentials_(stop);
    if (!credential) co_return std::nullopt;

    std::vector<AuditRecord> batch = store_->ReadAfter(confirmed_through_, batch_size_, kMaxBytes);
    // A record is sent only once the trail counts it as kept.
    std::erase_if(batch, [&](const AuditRecord& r) { return r.Sequence > *kept_through; });
    if (batch.empty()) co_return std::nullopt;
    const uint64_t first = batch.front().Sequence;
    const auto count = static_cast<int32_t>(batch.size());

    const AuditIngestionResult result = co_await ingestion_->SendAsync(batch, credential, stop);
    switch (result.Outcome) {
      case AuditIngestionOutcome::Malformed:
      case AuditIngestionOutcome::TooLarge: {
        if (count >= 2) {
          batch_size_ = std::max(count / 2, 1);
          co_return Span::zero();
        }
        // Refused on its own. Refused again after the wait, it is set aside when the backend
        // takes a record after it, so that bad records can't hold back the ones behind them.
        // The records between that were refused on their own before, and are refused again
        // now, go with it (a run of up to `kMaxSetAsideRun`); one refused for the first time
        // stops the look ahead and is kept. While the backend refuses the records after it
        // too, nothing is set aside.
        if (refused_.contains(first)) {
          std::vector<std::pair<uint64_t, AuditIngestionResult>> run{{first, result}};
          while (run.size() <= static_cast<size_t>(kMaxSetAsideRun)) {
            std::vector<AuditRecord> next = store_->ReadAfter(run.back().first, 1, kMaxBytes);
            std::erase_if(next, [&](const AuditRecord& r) { return r.Sequence > *kept_through; });
            if (next.empty()) break;
            const uint64_t sequence = next.front().Sequence;
            const AuditIngestionResult taken =
                co_await ingestion_->SendAsync(next, credential, stop);
            if (taken.Outcome == AuditIngestionOutcome::Acknowledged &&
                taken.AcknowledgedThrough == sequence) {
              for (const auto& [set_aside, refusal] : run) {
                store_->SetAside(set_aside);
                trail_->SetAside(1);
                refused_.erase(set_aside);
                log_->LogSetAside(set_aside, refusal.Outcome, DetailOf(refusal));
              }
              co_return Confirm(next, taken.AcknowledgedThrough);
            }
            const bool refused_alone = taken.Outcome == AuditIngestionOutcome::Malformed ||
                                       taken.Outcome == AuditIngestionOutcome::TooLarge;
            if (!refused_alone) {
              // Any other answer (to wait and try later, or that the backend won't take any
              // record now) is the backend's state, not a verdict on a record: it is waited
              // for as that answer to that record, and the record refused again is kept.
              refused_.insert(first);
              const Span wait = Answered(taken, next);
              log_->LogNotSent(result.Outcome, DetailOf(result), count, first, wait);
              co_return wait;
            }
            if (!refused_.insert(sequence).second) {
              run.emplace_back(sequence, taken);  // refused before: look past it as well
              continue;
            }
            break;
          }
        }
        refused_.insert(first);
        const Span wait = Jitter(kRefusedWait);
        log_->LogNotSent(result.Outcome, DetailOf(result), count, first, wait);
        co_return wait;
      }
      default:
        co_return Answered(result, batch);
    }
  } catch (const AuditStoreException& e) {
    const Span wait = Backoff();
    log_->Failed(e, wait);
    co_return wait;
  } catch (const remote::RelayConnectionException& e) {
    const Span wait = Backoff();
    log_->Failed(e, wait);
    co_return wait;
  }
}

asio::awaitable<void> AuditUpload::RunAsync(Signal credential_changed,
                                            base::CancellationToken stop) {
  if (!credential_changed) throw host::interop::ArgumentException("credentialChanged");
  while (!stop.IsCancellationRequested()) {
    // Both taken before the step, so that nothing that happens during it is missed.
    const base::CancellationToken kept = trail_->NextKept();
    const base::OneShot changed = credential_changed();
    const std::optional<Span> wait = co_await StepAsync(stop);
    if (!wait) {
      co_await base::FirstOf(FiredAsync(kept), changed.WaitAsync(stop), FiredAsync(stop));
      if (stop.IsCancellationRequested()) co_return;
      // The rest of a burst joins the same request.
      co_await delay_(kGathering, stop);
    } else if (*wait > Span::zero()) {
      co_await base::FirstOf(delay_(*wait, stop), changed.WaitAsync(stop), FiredAsync(stop));
    }
  }
}

// ---- the long-running part ----

AuditUploadService::AuditUploadService(asio::any_io_executor executor,
                                       std::shared_ptr<AuditUpload> upload,
                                       std::shared_ptr<remote::Enrollment> enrollment)
    : BackgroundService(std::move(executor)),
      upload_(std::move(upload)),
      enrollment_(std::move(enrollment)) {
  if (!upload_) throw host::interop::ArgumentException("upload");
  if (!enrollment_) throw host::interop::ArgumentException("enrollment");
}

asio::awaitable<remote::BearerCredentialPtr> AuditUploadService::CredentialAsync(
    std::shared_ptr<remote::Enrollment> enrollment, base::CancellationToken cancel) {
  const std::optional<remote::RelayAccess> access =
      co_await enrollment->GetAccessAsync(std::move(cancel));
  if (!access) co_return nullptr;
  co_return access->Credential;
}

asio::awaitable<void> AuditUploadService::ExecuteAsync(base::CancellationToken stopping) {
  auto enrollment = enrollment_;
  // Named before the call: g++ 12 destroys a coroutine argument converted from a temporary
  // twice, which would release the enrollment once too often.
  AuditUpload::Signal changed = [enrollment] { return enrollment->NextChange(); };
  co_await upload_->RunAsync(std::move(changed), stopping);
}

}  // namespace trd::daemon::support
