// Each finished update reaches the audit trail exactly once: the updater writes its outcome to
// "last-update" (usually just before the new daemon starts), and the daemon records it at its
// start and then every minute, when it differs from the mark of the record last audited.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "daemon/host/clock.h"
#include "daemon/host/service_host.h"
#include "daemon/support/audit_trail.h"
#include "daemon/update/update_record.h"

namespace trd::daemon::update {

namespace asio = boost::asio;

struct UpdateFinishedAudit {
  // Records `UpdateFinished` for the update record when its finish time isn't the saved mark,
  // then saves that mark (whether the trail kept the event or not); true when it recorded.
  // Missing arguments are `ArgumentException`s ("records", "trail").
  static bool RecordIfNew(const std::shared_ptr<UpdateRecordFile>& records,
                          const std::shared_ptr<support::IAuditTrail>& trail);
};

class UpdateFinishedRecorder final : public host::BackgroundService {
 public:
  static constexpr std::chrono::seconds kPeriod{60};
  using RecordIfNewCall = std::function<bool()>;

  // The daemon's form: the record file and the trail, on the system clock.
  UpdateFinishedRecorder(asio::any_io_executor executor, std::shared_ptr<UpdateRecordFile> records,
                         std::shared_ptr<support::IAuditTrail> trail);
  // A missing call or clock is an `ArgumentException` ("recordIfNew", "time").
  UpdateFinishedRecorder(asio::any_io_executor executor, RecordIfNewCall record_if_new,
                         std::shared_ptr<host::IClock> time);

  std::string_view Name() const override { return "UpdateFinishedRecorder"; }

 protected:
  // Records at once, then every minute until the daemon stops; any failure of the call ends
  // the part.
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  RecordIfNewCall record_if_new_;
  std::shared_ptr<host::IClock> time_;
};

}  // namespace trd::daemon::update
