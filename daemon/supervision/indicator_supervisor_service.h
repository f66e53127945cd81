// The long-running part that owns everything of the indicator: it serves "indicator.sock",
// registers the uninstall right, builds the indicator's menu and grants, and runs the
// indicator supervisor until the daemon stops. When the socket stops accepting, the part
// fails, which stops the daemon, for the service manager to start it again.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "daemon/host/logging/logger.h"
#include "daemon/host/service_host.h"
#include "daemon/host/socket_directory.h"
#include "daemon/ipc/indicator_channel.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_timings.h"
#include "daemon/supervision/indicator_supervisor.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "platform/authorization/authorization_services.h"
#include "platform/console/console_store.h"

namespace trd::daemon::supervision {

class IndicatorSupervisorService final : public host::BackgroundService {
 public:
  struct Settings {
    std::string console_record = platform::console::FileConsoleStore::kDefaultPath;
    HelperSupervisorTimings timings = HelperSupervisorTimings::Default();
    // The console's active audit session and the owner of a session, as the agent's
    // supervision reads them (required).
    std::function<std::optional<int32_t>()> console_session;
    IndicatorSupervisor::OwnerReader read_owner;
    // The authorization database; the system's unless given.
    std::shared_ptr<platform::authorization::IAuthorizationServices> authorization;
    // The indicator's support file, and the start of the uninstall (required).
    ipc::IndicatorMenu::MakeSupportFile make_support_file;
    std::shared_ptr<ipc::IMenuUninstall> uninstall;
    // Times the log's limit of one refusal of a kind a minute and the menu's spacings (the quiet
    // second after a refused uninstall, the support file's); the system's clock unless given.
    std::shared_ptr<const host::IClock> clock;
  };

  // The clipboard, availability, update check and access-key protection may be absent.
  IndicatorSupervisorService(boost::asio::any_io_executor executor,
                             std::shared_ptr<host::SocketDirectory> directory,
                             std::shared_ptr<remote::ActiveSessions> sessions,
                             std::shared_ptr<support::IAuditTrail> audit,
                             std::shared_ptr<HelperStatus> status, std::shared_ptr<HelperLink> link,
                             std::shared_ptr<sessions::ClipboardRelay> clipboard,
                             std::shared_ptr<ipc::AvailabilityWatch> availability,
                             std::shared_ptr<update::UpdateCheckState> updates,
                             std::optional<ipc::IndicatorAccessKey> access_key,
                             const host::logging::LoggerFactory& loggers, Settings settings);

  std::string_view Name() const override { return "IndicatorSupervisorService"; }

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<host::SocketDirectory> directory_;
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::shared_ptr<support::IAuditTrail> audit_;
  std::shared_ptr<HelperStatus> status_;
  std::shared_ptr<HelperLink> link_;
  std::shared_ptr<sessions::ClipboardRelay> clipboard_;
  std::shared_ptr<ipc::AvailabilityWatch> availability_;
  std::shared_ptr<update::UpdateCheckState> updates_;
  std::optional<ipc::IndicatorAccessKey> access_key_;
  std::shared_ptr<const IndicatorSupervisorLog> log_;
  Settings settings_;
};

}  // namespace trd::daemon::supervision
