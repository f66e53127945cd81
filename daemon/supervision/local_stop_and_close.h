// The local user's three actions over remote access, carried out, audited and reported in one
// place:
//   Stop    every viewer session ends; new ones are refused for 5 minutes (the indicator's
//           Stop, the agent's Stop Sharing, the companion app's Stop);
//   Close   every viewer session ends; new ones are refused while the chooser's sign-in lasts;
//   Reopen  that sign-in lifts its close again (the companion app).
// The blocks and their files belong to `ActiveSessions`. A report callback runs only when the
// trail took the action's record, so a log line never stands for an unaudited action.
//
// Also the agent message sink that turns the agent's Stop Sharing into the local Stop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/remote/active_sessions.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::supervision {

using remote::CloseOutcome;

enum class ReopenOutcome : int32_t { Reopened = 0, Ignored = 1, NotRecorded = 2 };
std::string_view LogName(ReopenOutcome outcome);

class LocalStopAndClose {
 public:
  using ReportStop = std::function<void(int32_t ended)>;
  using ReportClose = std::function<void(CloseOutcome outcome, int32_t ended)>;
  using ReportReopen =
      std::function<void(ReopenOutcome outcome, const std::optional<remote::CloseBlock>& lifted)>;

  // `sessions` is required ("sessions"); `audit` may be null (nothing recorded, every action
  // counts as recorded); the report callbacks may be empty.
  LocalStopAndClose(std::shared_ptr<remote::ActiveSessions> sessions,
                    std::shared_ptr<support::IAuditTrail> audit, ReportStop report_stop,
                    ReportClose report_close, ReportReopen report_reopen = nullptr);

  // `account` names the local user: the indicator's signed-in account, or for the agent's
  // Stop Sharing the account stamped on its message ("" when it has none).
  void Stop(const std::string& account);
  // The chooser's sign-in: console audit session and account (required, "account").
  void Close(uint32_t session_id, const std::string& account);
  void Reopen(uint32_t session_id, const std::string& account);

 private:
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::shared_ptr<support::IAuditTrail> audit_;
  ReportStop report_stop_;
  ReportClose report_close_;
  ReportReopen report_reopen_;
};

// The last of the agent message sinks: the agent's Stop Sharing is the local Stop, by the
// console owner's account (or "" at the login window).
class UserStoppedSharingSink final : public IHelperSink {
 public:
  // A missing `local` is an argument error ("local").
  explicit UserStoppedSharingSink(std::shared_ptr<LocalStopAndClose> local);
  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const ConsoleView& view) override;
  void OnHelperChanged() override {}

 private:
  std::shared_ptr<LocalStopAndClose> local_;
};

}  // namespace trd::daemon::supervision
