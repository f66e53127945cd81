// The long-running part that owns the agent's side of supervision: it serves "helper.sock",
// builds the supervisor with its launch and attach layers, and runs it until the daemon
// stops. When the socket stops accepting, the part fails, which stops the daemon.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "daemon/host/logging/logger.h"
#include "daemon/host/service_host.h"
#include "daemon/host/socket_directory.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_log.h"
#include "daemon/supervision/helper_supervisor_timings.h"
#include "platform/console/console_store.h"

namespace trd::daemon::supervision {

class HelperSupervisorService final : public host::BackgroundService {
 public:
  struct Settings {
    std::string content_root;  // the folder of the daemon's executable
    std::string console_record = platform::console::FileConsoleStore::kDefaultPath;
    std::string launchctl;  // empty: the build's
    HelperSupervisorTimings timings = HelperSupervisorTimings::Default();
  };

  HelperSupervisorService(boost::asio::any_io_executor executor,
                          std::shared_ptr<host::SocketDirectory> directory,
                          std::shared_ptr<HelperStatus> status, std::shared_ptr<HelperLink> link,
                          std::shared_ptr<IHelperSink> sink, std::function<bool()> viewers_present,
                          const host::logging::LoggerFactory& loggers, Settings settings);

  std::string_view Name() const override { return "HelperSupervisorService"; }
  boost::asio::awaitable<void> StopAsync(base::CancellationToken cancel) override;

  // The console's active audit session: 0 at the login window, the signed-in user's session,
  // none otherwise.
  std::optional<int32_t> ConsoleAuditSession() const;
  ConsoleOwner ReadOwner(int32_t audit_session_id) const;

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<host::SocketDirectory> directory_;
  std::shared_ptr<HelperStatus> status_;
  std::shared_ptr<HelperLink> link_;
  std::shared_ptr<IHelperSink> sink_;
  std::function<bool()> viewers_present_;
  std::shared_ptr<const HelperSupervisorLog> log_;
  host::logging::Logger child_logs_logger_;
  Settings settings_;
  std::shared_ptr<ConsoleUserStore> console_;
};

}  // namespace trd::daemon::supervision
