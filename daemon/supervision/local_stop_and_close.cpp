#include "daemon/supervision/local_stop_and_close.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

using host::interop::ArgumentException;

std::string_view LogName(ReopenOutcome outcome) {
  switch (outcome) {
    case ReopenOutcome::Reopened:
      return "Reopened";
    case ReopenOutcome::Ignored:
      return "Ignored";
    case ReopenOutcome::NotRecorded:
      return "NotRecorded";
  }
  return "Ignored";
}

LocalStopAndClose::LocalStopAndClose(std::shared_ptr<remote::ActiveSessions> sessions,
                                     std::shared_ptr<support::IAuditTrail> audit,
                                     ReportStop report_stop, ReportClose report_close,
                                     ReportReopen report_reopen)
    : sessions_(std::move(sessions)),
      audit_(std::move(audit)),
      report_stop_(std::move(report_stop)),
      report_close_(std::move(report_close)),
      report_reopen_(std::move(report_reopen)) {
  if (!sessions_) throw ArgumentException("sessions");
}

void LocalStopAndClose::Stop(const std::string& account) {
  bool recorded = true;
  const int32_t count = sessions_->Stop([&](int32_t ended, remote::UtcTime block_end) {
    if (audit_) recorded = audit_->Record(support::LocalStopPressed{account, ended, block_end});
  });
  if (recorded && report_stop_) report_stop_(count);
}

void LocalStopAndClose::Close(uint32_t session_id, const std::string& account) {
  bool recorded = true;
  int32_t ended = 0;
  const CloseOutcome outcome = sessions_->Close(
      session_id, account,
      [&](int32_t count) {
        ended = count;
        if (audit_) recorded = audit_->Record(support::LocalCloseChosen{account, count});
      },
      [&](int32_t count, remote::UtcTime block_end) {
        ended = count;
        if (audit_) recorded = audit_->Record(support::LocalStopPressed{account, count, block_end});
      });
  if (recorded && outcome != CloseOutcome::Ignored && report_close_) report_close_(outcome, ended);
}

void LocalStopAndClose::Reopen(uint32_t session_id, const std::string& account) {
  bool asked = false;
  bool recorded = false;
  std::optional<remote::CloseBlock> block = sessions_->Reopen(session_id, account, [&] {
    asked = true;
    recorded = audit_ ? audit_->Record(support::LocalReopenChosen{account}) : true;
    return recorded;
  });
  const ReopenOutcome outcome = block                ? ReopenOutcome::Reopened
                                : asked && !recorded ? ReopenOutcome::NotRecorded
                                                     : ReopenOutcome::Ignored;
  if (report_reopen_) report_reopen_(outcome, block);
}

UserStoppedSharingSink::UserStoppedSharingSink(std::shared_ptr<LocalStopAndClose> local)
    : local_(std::move(local)) {
  if (!local_) throw ArgumentException("local");
}

boost::asio::awaitable<void> UserStoppedSharingSink::OnHelperMessageAsync(
    const pb::HelperToService& message, const ConsoleView& view) {
  if (message.message_case() == pb::HelperToService::kUserStoppedSharing) {
    local_->Stop(view.Owner.Account().value_or(""));
  }
  co_return;
}

}  // namespace trd::daemon::supervision
