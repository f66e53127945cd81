#include "daemon/update/update_finished.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

bool UpdateFinishedAudit::RecordIfNew(const std::shared_ptr<UpdateRecordFile>& records,
                                      const std::shared_ptr<support::IAuditTrail>& trail) {
  if (!records) throw ArgumentException("records");
  if (!trail) throw ArgumentException("trail");
  std::optional<UpdateRecord> record = records->TryRead();
  if (!record) return false;
  const std::string mark = record->Format()[2];
  if (records->ReadRecorded() == mark) return false;
  trail->Record(
      support::UpdateFinished{record->Outcome, record->Version, record->FinishedAt.Utc()});
  records->SaveRecorded(mark);
  return true;
}

UpdateFinishedRecorder::UpdateFinishedRecorder(asio::any_io_executor executor,
                                               std::shared_ptr<UpdateRecordFile> records,
                                               std::shared_ptr<support::IAuditTrail> trail)
    : UpdateFinishedRecorder(
          std::move(executor),
          [records = std::move(records), trail = std::move(trail)] {
            return UpdateFinishedAudit::RecordIfNew(records, trail);
          },
          host::SystemClock::Instance()) {}

UpdateFinishedRecorder::UpdateFinishedRecorder(asio::any_io_executor executor,
                                               RecordIfNewCall record_if_new,
                                               std::shared_ptr<host::IClock> time)
    : BackgroundService(std::move(executor)),
      record_if_new_(std::move(record_if_new)),
      time_(std::move(time)) {
  if (!record_if_new_) throw ArgumentException("recordIfNew");
  if (!time_) throw ArgumentException("time");
}

asio::awaitable<void> UpdateFinishedRecorder::ExecuteAsync(base::CancellationToken stopping) {
  while (true) {
    record_if_new_();
    co_await time_->DelayAsync(kPeriod, stopping);
  }
}

}  // namespace trd::daemon::update
