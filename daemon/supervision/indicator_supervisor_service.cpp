#include "daemon/supervision/indicator_supervisor_service.h"

#include "daemon/host/clock.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/indicator_authorization.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/supervision/indicator_connections.h"
#include "daemon/supervision/supervised_socket.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::ArgumentException;
using ipc::IndicatorAuthorization;

IndicatorSupervisorService::IndicatorSupervisorService(
    asio::any_io_executor executor, std::shared_ptr<host::SocketDirectory> directory,
    std::shared_ptr<remote::ActiveSessions> sessions, std::shared_ptr<support::IAuditTrail> audit,
    std::shared_ptr<HelperStatus> status, std::shared_ptr<HelperLink> link,
    std::shared_ptr<sessions::ClipboardRelay> clipboard,
    std::shared_ptr<ipc::AvailabilityWatch> availability,
    std::shared_ptr<update::UpdateCheckState> updates,
    std::optional<ipc::IndicatorAccessKey> access_key, const host::logging::LoggerFactory& loggers,
    Settings settings)
    : BackgroundService(std::move(executor)),
      directory_(std::move(directory)),
      sessions_(std::move(sessions)),
      audit_(std::move(audit)),
      status_(std::move(status)),
      link_(std::move(link)),
      clipboard_(std::move(clipboard)),
      availability_(std::move(availability)),
      updates_(std::move(updates)),
      access_key_(std::move(access_key)),
      log_(std::make_shared<IndicatorSupervisorLog>(
          loggers, settings.clock ? settings.clock : host::SystemClock::Instance())),
      settings_(std::move(settings)) {
  if (!directory_) throw ArgumentException("directory");
  if (!sessions_) throw ArgumentException("sessions");
  if (!status_) throw ArgumentException("status");
  if (!link_) throw ArgumentException("link");
  if (!settings_.console_session) throw ArgumentException("consoleSession");
  if (!settings_.read_owner) throw ArgumentException("readOwner");
  if (!settings_.make_support_file) throw ArgumentException("makeSupportFile");
  if (!settings_.uninstall) throw ArgumentException("uninstall");
  if (!settings_.authorization) {
    settings_.authorization = std::make_shared<platform::authorization::AuthorizationStore>();
  }
}

asio::awaitable<void> IndicatorSupervisorService::ExecuteAsync(base::CancellationToken stopping) {
  auto executor = Executor();
  auto log = log_;

  auto monitor = std::make_shared<ConsoleSessionMonitor>(settings_.console_session);
  auto watcher = ConsoleUserWatcher::Start(
      settings_.console_record, [monitor] { monitor->Notify(); },
      [log](std::exception_ptr e) { log->ConsoleWatchFault(e); });
  auto console = std::make_shared<ConsoleUserStore>(
      std::make_shared<platform::console::FileConsoleStore>(settings_.console_record));
  auto connections = std::make_shared<IndicatorConnections>([console] { return console->Read(); });
  auto listener = ListenFor(executor, directory_, ipc::IpcChannel::Indicator, connections, log);
  log_->LogSocketListening();

  SupervisorRun run;
  try {
    auto grants = std::make_shared<IndicatorGrants>(
        status_, link_, [log](pb::HelperGrant grant, GrantsRequestOutcome outcome) {
          log->GrantsRequested(grant, outcome);
        });

    auto authorization = std::make_shared<IndicatorAuthorization>(settings_.authorization);
    if (!authorization->Register(IndicatorAuthorization::kUninstallRight,
                                 IndicatorAuthorization::kUninstallRule)) {
      log_->LogUninstallRightNotRegistered();
    }
    auto menu = std::make_shared<ipc::IndicatorMenu>(
        executor, settings_.make_support_file,
        [authorization](std::span<const uint8_t> bytes) {
          return authorization->Follows(IndicatorAuthorization::kUninstallRight,
                                        IndicatorAuthorization::kUninstallRule) &&
                 authorization->Holds(bytes, IndicatorAuthorization::kUninstallRight);
        },
        settings_.uninstall, audit_, log_,
        settings_.clock ? settings_.clock : host::SystemClock::Instance());

    IndicatorSupervisor::Parts parts;
    parts.attacher = connections;
    parts.console = monitor;
    parts.read_owner = settings_.read_owner;
    parts.sessions = sessions_;
    parts.log = log_;
    parts.timings = settings_.timings;
    parts.clipboard = clipboard_;
    parts.audit = audit_;
    parts.grants = grants;
    parts.availability = availability_;
    parts.updates = updates_;
    parts.menu = menu;
    parts.access_key = access_key_;
    auto supervisor = std::make_shared<IndicatorSupervisor>(executor, std::move(parts));
    run = [supervisor](base::CancellationToken token) { return supervisor->RunAsync(token); };
  } catch (...) {
    run = FailedRun(std::current_exception());
  }
  // Named, not temporaries: g++ 12 destroys a converted temporary argument of a coroutine
  // twice. The watcher goes after the listener, on every path.
  std::function<void(std::exception_ptr)> socket_stopped = [log](std::exception_ptr e) {
    log->LogSocketStopped(e);
  };
  std::string stopped_text = "The indicator socket stopped accepting.";
  co_await RunBesideListenerAsync(executor, listener, std::move(run), stopping, socket_stopped,
                                  stopped_text);
}

}  // namespace trd::daemon::supervision
