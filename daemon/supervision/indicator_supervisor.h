// Keeps one indicator connected for the console's signed-in user: waits for an account to be
// signed in at the console, waits for that user's indicator (the service manager's per-user job;
// the daemon never starts it) to connect to "indicator.sock", checks it, serves it through the
// indicator channel for as long as the same account stays signed in on the same console audit
// session, and starts waiting again afterwards, backing off after connections that didn't
// last. A new sign-in, or a sign-out, lets go of the current indicator at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/task_scope.h"
#include "daemon/ipc/indicator_channel.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/helper_supervisor_timings.h"
#include "daemon/supervision/indicator_connections.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "daemon/supervision/local_stop_and_close.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::supervision {

enum class IndicatorRun : int32_t { Stable = 0, UserChanged = 1, Failed = 2 };
std::string_view LogName(IndicatorRun run);

class IndicatorSupervisor : public std::enable_shared_from_this<IndicatorSupervisor> {
 public:
  using OwnerReader = std::function<ConsoleOwner(int32_t audit_session_id)>;

  struct Parts {
    std::shared_ptr<IIndicatorAttacher> attacher;       // required ("attacher")
    std::shared_ptr<ConsoleSessionMonitor> console;     // required ("console")
    OwnerReader read_owner;                             // required ("readOwner")
    std::shared_ptr<remote::ActiveSessions> sessions;   // required ("sessions")
    std::shared_ptr<const IndicatorSupervisorLog> log;  // required ("log")
    HelperSupervisorTimings timings = HelperSupervisorTimings::Default();
    std::shared_ptr<sessions::ClipboardRelay> clipboard;
    std::shared_ptr<support::IAuditTrail> audit;  // for the local Stop and Close
    std::shared_ptr<IndicatorGrants> grants;
    std::shared_ptr<ipc::AvailabilityWatch> availability;
    std::shared_ptr<update::UpdateCheckState> updates;
    std::shared_ptr<ipc::IndicatorMenu> menu;
    std::optional<ipc::IndicatorAccessKey> access_key;
  };

  IndicatorSupervisor(boost::asio::any_io_executor executor, Parts parts);

  // Runs until `cancel` fires, then ends by cancellation; any other end is a failure.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken cancel);

 private:
  using SignInPair = std::pair<int32_t, std::string>;
  using ScopePtr = std::shared_ptr<base::TaskScope>;

  bool StillSignedIn(int32_t session, const std::string& account) const;
  boost::asio::awaitable<SignInPair> WaitForSignInAsync(base::CancellationToken cancel);
  boost::asio::awaitable<void> BackOffAsync(std::chrono::nanoseconds delay, int32_t session,
                                            std::string account, base::CancellationToken cancel);
  boost::asio::awaitable<IndicatorRun> RunAttachedAsync(int32_t session, std::string account,
                                                        base::CancellationToken cancel);
  boost::asio::awaitable<void> WatchUserAsync(std::shared_ptr<std::atomic<int32_t>> pid,
                                              int32_t session, std::string account, ScopePtr scope);
  boost::asio::awaitable<IndicatorRun> ServeAsync(std::shared_ptr<AttachedConnection> connection,
                                                  int32_t session, std::string account,
                                                  base::CancellationToken cancel);

  boost::asio::any_io_executor executor_;
  Parts parts_;
  std::shared_ptr<LocalStopAndClose> local_;
};

}  // namespace trd::daemon::supervision
