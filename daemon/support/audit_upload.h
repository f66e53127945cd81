// The audit upload: one loop that sends the oldest kept records to the backend in contiguous
// batches (at most 500 records and 261,120 bytes, exactly the files' bytes) and removes them
// once the backend has acknowledged them. The batch size halves when the backend finds a batch
// malformed or too large and doubles back with each confirmed batch; failures back off with
// jitter (1 s doubling to 300 s, a backend's Retry-After honoured up to an hour).
//
// A record the backend refuses on its own (400 or 413 for a batch of one) is kept and sent again
// after about an hour. Refused again then while the backend takes a record after it, it is set
// aside in the quarantine folder beside the trail and counted in the trail's next
// `EventsDropped`, with the records between that were refused twice as well, so that bad records
// can't fill the trail behind them; apart from that, records leave the folder only through a
// confirmed removal. When the record after it gets another answer (to retry later, or that the
// backend won't take any now), the step waits as for that answer to that record.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/one_shot.h"
#include "daemon/host/logging/audit_events.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/service_host.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::remote {
class Enrollment;
}

namespace trd::daemon::support {

using Span = std::chrono::nanoseconds;

class IAuditUploadLog {
 public:
  virtual ~IAuditUploadLog() = default;
  virtual void LogSent(int32_t count, uint64_t through) = 0;
  virtual void LogNotSent(remote::AuditIngestionOutcome outcome, std::string_view detail,
                          int32_t count, uint64_t first, Span retry_in) = 0;
  virtual void LogBadAcknowledgment(uint64_t through, uint64_t first, uint64_t last,
                                    Span retry_in) = 0;
  virtual void Failed(const std::exception& failure, Span retry_in) = 0;
  // Written whatever the level.
  virtual void NotRemoved(const std::exception& failure) = 0;
  virtual void LogSetAside(uint64_t sequence, remote::AuditIngestionOutcome outcome,
                           std::string_view detail) = 0;
};

class AuditUploadLog final : public IAuditUploadLog {
 public:
  explicit AuditUploadLog(const host::logging::LoggerFactory& factory) : log_(factory) {}
  void LogSent(int32_t count, uint64_t through) override;
  void LogNotSent(remote::AuditIngestionOutcome outcome, std::string_view detail, int32_t count,
                  uint64_t first, Span retry_in) override;
  void LogBadAcknowledgment(uint64_t through, uint64_t first, uint64_t last,
                            Span retry_in) override;
  void Failed(const std::exception& failure, Span retry_in) override;
  void NotRemoved(const std::exception& failure) override;
  void LogSetAside(uint64_t sequence, remote::AuditIngestionOutcome outcome,
                   std::string_view detail) override;

 private:
  host::logging::EventLog<host::logging::AuditUploadLogEvents> log_;
};

class AuditUpload {
 public:
  static constexpr int32_t kMaxBatch = 500;
  static constexpr int64_t kMaxBytes = 261'120;
  static constexpr std::chrono::seconds kGathering{5};
  static constexpr std::chrono::hours kRefusedWait{1};
  static constexpr std::chrono::seconds kMaxBackoff{300};
  static constexpr int kMaxFailures = 9;
  // The most records refused on their own, one after the other, set aside at once.
  static constexpr int kMaxSetAsideRun = 16;

  // The backend credential now, or none when the machine isn't enrolled; may throw
  // `RelayConnectionException` when it can't be read just now.
  using CredentialSource =
      std::function<boost::asio::awaitable<remote::BearerCredentialPtr>(base::CancellationToken)>;
  // Waits the span (throws the cancellation error when `cancel` fires first).
  using Delay = std::function<boost::asio::awaitable<void>(Span, base::CancellationToken)>;
  // A uniform number in [0, 1).
  using Random = std::function<double()>;
  // The signal of the credential's next change.
  using Signal = std::function<base::OneShot()>;

  // Missing parts are argument errors ("store", "trail", "ingestion", "credentials", "log");
  // `delay` and `random` default to the system's timers and a random source.
  AuditUpload(std::shared_ptr<IAuditStore> store, std::shared_ptr<AuditTrail> trail,
              std::shared_ptr<remote::IAuditIngestion> ingestion, CredentialSource credentials,
              std::shared_ptr<IAuditUploadLog> log, Delay delay = {}, Random random = {},
              int32_t batch_size = kMaxBatch);

  // Runs until `stop` fires (argument error "credentialChanged").
  boost::asio::awaitable<void> RunAsync(Signal credential_changed, base::CancellationToken stop);
  // One step: none when there is nothing to send, zero to step again at once, or the wait
  // before the next step.
  boost::asio::awaitable<std::optional<Span>> StepAsync(base::CancellationToken stop);

  int32_t BatchSize() const { return batch_size_; }
  uint64_t ConfirmedThrough() const { return confirmed_through_; }

  // t x (0.5 + 0.5 r).
  Span Jitter(Span t);
  // The back-off wait after the current failures (and a backend's positive retry-after).
  Span Backoff(std::optional<std::chrono::seconds> retry_after = std::nullopt);

 private:
  // Removes through `through`; false (and pending) when the store failed.
  bool Remove(uint64_t through);
  // The backend took `batch` through `through`: the wait before the next step.
  Span Confirm(const std::vector<AuditRecord>& batch, uint64_t through);
  // What the backend's answer to `batch` makes of it, logged, and the wait before the next step;
  // a refusal of a batch of two or more halves the batch first, in the step.
  Span Answered(const remote::AuditIngestionResult& result, const std::vector<AuditRecord>& batch);

  std::shared_ptr<IAuditStore> store_;
  std::shared_ptr<AuditTrail> trail_;
  std::shared_ptr<remote::IAuditIngestion> ingestion_;
  CredentialSource credentials_;
  std::shared_ptr<IAuditUploadLog> log_;
  Delay delay_;
  Random random_;
  const int32_t max_batch_;

  uint64_t confirmed_through_ = 0;
  int32_t batch_size_;
  int failures_ = 0;
  std::optional<uint64_t> removal_pending_;
  // The records not yet confirmed that the backend refused on their own since the start.
  std::set<uint64_t> refused_;
};

// The long-running part: the upload over the enrollment's credential and its change signal,
// ending quietly when the daemon stops.
class AuditUploadService final : public host::BackgroundService {
 public:
  AuditUploadService(boost::asio::any_io_executor executor, std::shared_ptr<AuditUpload> upload,
                     std::shared_ptr<remote::Enrollment> enrollment);
  std::string_view Name() const override { return "AuditUploadService"; }

  // The bearer credential of the enrollment's relay access, or none without access.
  static boost::asio::awaitable<remote::BearerCredentialPtr> CredentialAsync(
      std::shared_ptr<remote::Enrollment> enrollment, base::CancellationToken cancel);

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<AuditUpload> upload_;
  std::shared_ptr<remote::Enrollment> enrollment_;
};

}  // namespace trd::daemon::support
