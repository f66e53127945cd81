#include "daemon/ipc/indicator_menu.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {

namespace asio = boost::asio;
using host::interop::ArgumentException;

IndicatorMenu::IndicatorMenu(asio::any_io_executor executor, MakeSupportFile make_support_file,
                             Authorizes authorizes, std::shared_ptr<IMenuUninstall> uninstall,
                             std::shared_ptr<support::IAuditTrail> audit,
                             std::shared_ptr<const IIndicatorMenuLog> log,
                             std::shared_ptr<const host::IClock> time)
    : executor_(std::move(executor)),
      make_support_file_(std::move(make_support_file)),
      authorizes_(std::move(authorizes)),
      uninstall_(std::move(uninstall)),
      audit_(std::move(audit)),
      log_(std::move(log)),
      time_(std::move(time)) {
  if (!make_support_file_) throw ArgumentException("makeSupportFile");
  if (!authorizes_) throw ArgumentException("authorizes");
  if (!uninstall_) throw ArgumentException("uninstall");
  if (!log_) throw ArgumentException("log");
  if (!time_) throw ArgumentException("time");
}

IndicatorMenuRequests IndicatorMenu::For(std::string account) {
  if (account.empty()) throw ArgumentException("accountSid");
  return IndicatorMenuRequests{shared_from_this(), std::move(account)};
}

std::optional<SupportFileMaking> IndicatorMenu::TryMakeSupportFile(base::CancellationToken cancel) {
  {
    std::lock_guard lock(mutex_);
    auto now = time_->MonotonicNow();
    if (support_file_running_ ||
        (last_support_file_start_ && now - *last_support_file_start_ < kSupportFileSpacing)) {
      return std::nullopt;
    }
    support_file_running_ = true;
    start_before_ = last_support_file_start_;
    last_support_file_start_ = now;
  }
  log_->LogSupportFileRequested();
  return base::StartTask(executor_, make_support_file_(std::move(cancel)));
}

void IndicatorMenu::SupportFileEnded(SupportFileEnd how, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    support_file_running_ = false;
    if (how == SupportFileEnd::Interrupted) last_support_file_start_ = start_before_;
  }
  if (error) log_->SupportFileNotMade(error);
}

pb::UninstallOutcome IndicatorMenu::Uninstall(std::span<const uint8_t> authorization,
                                              const std::string& account) {
  {
    std::lock_guard lock(mutex_);
    if (uninstall_started_) return pb::UNINSTALL_OUTCOME_STARTED;
    if (last_refusal_ && time_->MonotonicNow() - *last_refusal_ < kRefusalQuiet) {
      return pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED;
    }
  }
  if (!authorizes_(authorization)) {
    bool log = false;
    {
      std::lock_guard lock(mutex_);
      auto now = time_->MonotonicNow();
      last_refusal_ = now;
      if (!last_refusal_logged_ || now - *last_refusal_logged_ >= kRefusalLogSpacing) {
        last_refusal_logged_ = now;
        log = true;
      }
    }
    if (log) log_->LogUninstallNotAuthorized();
    return pb::UNINSTALL_OUTCOME_NOT_AUTHORIZED;
  }
  {
    std::lock_guard lock(mutex_);
    if (uninstall_started_) return pb::UNINSTALL_OUTCOME_STARTED;
    uninstall_started_ = true;
  }
  if (audit_) audit_->Record(support::LocalUninstallRequested{account});
  IMenuUninstall::Started started;
  try {
    started = uninstall_->Start();
  } catch (const host::interop::IoException& e) {
    {
      std::lock_guard lock(mutex_);
      uninstall_started_ = false;
    }
    log_->UninstallNotStarted(e.what());
    return pb::UNINSTALL_OUTCOME_FAILED;
  } catch (...) {
    std::lock_guard lock(mutex_);
    uninstall_started_ = false;
    throw;
  }
  log_->LogUninstallStarted(started.OutputPath);
  base::StartTask(executor_, WatchUninstallAsync(started.OutputPath, std::move(started.Ended)));
  return pb::UNINSTALL_OUTCOME_STARTED;
}

asio::awaitable<void> IndicatorMenu::WatchUninstallAsync(std::string output, base::Task<> ended) {
  auto self = shared_from_this();
  auto [ec] = co_await ended.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  (void)ec;
  {
    std::lock_guard lock(mutex_);
    uninstall_started_ = false;
  }
  // A successful uninstall ends this daemon before it gets here: nothing was removed.
  log_->LogUninstallEnded(output);
}

IndicatorUpdates::IndicatorUpdates(std::shared_ptr<update::UpdateCheckState> state,
                                   std::function<void()> on_requested)
    : state_(std::move(state)), on_requested_(std::move(on_requested)) {
  if (!state_) throw ArgumentException("state");
  if (!on_requested_) throw ArgumentException("onRequested");
}

bool IndicatorUpdates::Request() {
  if (!state_->TryRequest()) return false;
  on_requested_();
  return true;
}

pb::IndicatorUpdateState IndicatorUpdates::For(const update::UpdateCheckSnapshot& snapshot) {
  using update::UpdateCheckPhase;
  switch (snapshot.Phase) {
    case UpdateCheckPhase::Waiting:
      return Outcome(snapshot.LastResult);
    case UpdateCheckPhase::Requested:
    case UpdateCheckPhase::Checking:
      return pb::INDICATOR_UPDATE_STATE_CHECKING;
    case UpdateCheckPhase::Downloading:
      return pb::INDICATOR_UPDATE_STATE_DOWNLOADING;
    case UpdateCheckPhase::WaitingForIdle:
      return snapshot.LastResult == pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE
                 ? pb::INDICATOR_UPDATE_STATE_READY
                 : pb::INDICATOR_UPDATE_STATE_INSTALLING;
    default:
      return pb::INDICATOR_UPDATE_STATE_UNSPECIFIED;
  }
}

pb::IndicatorUpdateState IndicatorUpdates::Outcome(int32_t last_result) {
  switch (last_result) {
    case pb::UPDATE_CHECK_RESULT_UNSPECIFIED:
      return pb::INDICATOR_UPDATE_STATE_IDLE;
    case pb::UPDATE_CHECK_RESULT_UP_TO_DATE:
      return pb::INDICATOR_UPDATE_STATE_UP_TO_DATE;
    case pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE:
      return pb::INDICATOR_UPDATE_STATE_READY;
    case pb::UPDATE_CHECK_RESULT_UPDATING:
      return pb::INDICATOR_UPDATE_STATE_INSTALLING;
    case pb::UPDATE_CHECK_RESULT_NOT_CONFIGURED:
      return pb::INDICATOR_UPDATE_STATE_UNSPECIFIED;
    case pb::UPDATE_CHECK_RESULT_UNREACHABLE:
    case pb::UPDATE_CHECK_RESULT_ANSWER_INVALID:
      return pb::INDICATOR_UPDATE_STATE_CHECK_FAILED;
    default:
      return pb::INDICATOR_UPDATE_STATE_NOT_INSTALLED;
  }
}

}  // namespace trd::daemon::ipc
