#include "daemon/supervision/helper_supervisor_service.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/child_logs.h"
#include "daemon/host/daemon_directory.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/supervision/helper_connections.h"
#include "daemon/supervision/helper_launch.h"
#include "daemon/supervision/helper_supervisor.h"
#include "daemon/supervision/supervised_socket.h"
#include "platform/launchd/launchctl.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::InvalidOperationException;

namespace {

constexpr std::chrono::seconds kLeftoverExitWait{2};

}  // namespace

HelperSupervisorService::HelperSupervisorService(
    asio::any_io_executor executor, std::shared_ptr<host::SocketDirectory> directory,
    std::shared_ptr<HelperStatus> status, std::shared_ptr<HelperLink> link,
    std::shared_ptr<IHelperSink> sink, std::function<bool()> viewers_present,
    const host::logging::LoggerFactory& loggers, Settings settings)
    : BackgroundService(std::move(executor)),
      directory_(std::move(directory)),
      status_(std::move(status)),
      link_(std::move(link)),
      sink_(std::move(sink)),
      viewers_present_(std::move(viewers_present)),
      log_(std::make_shared<HelperSupervisorLog>(loggers)),
      child_logs_logger_(loggers.CreateLogger(host::ChildLogFolder::kCategory)),
      settings_(std::move(settings)),
      console_(std::make_shared<ConsoleUserStore>(
          std::make_shared<platform::console::FileConsoleStore>(settings_.console_record))) {
  if (settings_.launchctl.empty()) settings_.launchctl = platform::launchd::kLaunchctlPath;
}

asio::awaitable<void> HelperSupervisorService::StopAsync(base::CancellationToken cancel) {
  log_->LogStopping();
  co_await BackgroundService::StopAsync(std::move(cancel));
}

std::optional<int32_t> HelperSupervisorService::ConsoleAuditSession() const {
  ConsoleUser user = console_->Read();
  if (user.Kind == ConsoleUserKind::LoginWindow) return 0;
  if (user.Kind == ConsoleUserKind::SignedIn) return user.AuditSessionId;
  return std::nullopt;
}

ConsoleOwner HelperSupervisorService::ReadOwner(int32_t audit_session_id) const {
  try {
    return ConsoleUsers::OwnerOf(console_->Read(), audit_session_id, Accounts::GeneratedUid);
  } catch (const InvalidOperationException&) {
    return ConsoleOwner::Unknown();
  }
}

asio::awaitable<void> HelperSupervisorService::ExecuteAsync(base::CancellationToken stopping) {
  auto self = std::static_pointer_cast<HelperSupervisorService>(shared_from_this());
  auto executor = Executor();
  auto log = log_;
  auto console = console_;
  auto read_console = [console] { return console->Read(); };

  auto monitor =
      std::make_shared<ConsoleSessionMonitor>([self] { return self->ConsoleAuditSession(); });
  auto watcher = ConsoleUserWatcher::Start(
      settings_.console_record, [monitor] { monitor->Notify(); },
      [log](std::exception_ptr e) { log->ConsoleWatchFault(e); });
  std::string launchctl = settings_.launchctl;
  auto connections = std::make_shared<HelperConnections>(
      read_console, [launchctl](const ipc::SocketCaller& caller) {
        return LoginWindowAgent::Runs(caller, launchctl);
      });
  auto listener = ListenFor(executor, directory_, ipc::IpcChannel::Helper, connections, log);
  connections->WaitForSlotsOf(listener);
  log_->LogSocketListening();

  SupervisorRun run;
  try {
    host::InstallLayout layout = host::InstallLayout::Of(settings_.content_root);
    auto launcher = std::make_shared<HelperLauncher>(
        layout.install_directory, layout.helper_executable, std::vector<std::string>{},
        DefaultDisclaim(), 0, HelperLauncher::InATerminalsForeground(), launchctl);
    // No agent of an earlier daemon may run beside the ones this daemon launches.
    platform::launchd::AuditSessionRegistry registry;
    std::vector<LeftoverAgent> leftovers =
        co_await launcher->EndLeftoversAsync(registry, kLeftoverExitWait);
    for (const LeftoverAgent& leftover : leftovers) {
      log_->Leftover(leftover.ProcessId, leftover.Ended);
    }
    auto child_logs = std::make_shared<host::ChildLogFolder>(directory_, child_logs_logger_);
    HelperMemoryCap cap;
    cap.Exceeded = [log](int32_t pid, uint64_t footprint) { log->OverMemoryCap(pid, footprint); };
    auto socket_launcher = std::make_shared<SocketHelperLauncher>(executor, launcher, connections,
                                                                  read_console, child_logs, cap);
    auto supervisor = std::make_shared<HelperSupervisor>(
        executor, socket_launcher, monitor, [self](int32_t s) { return self->ReadOwner(s); },
        status_, log_, link_, sink_, settings_.timings, connections, viewers_present_);
    run = [supervisor](base::CancellationToken token) { return supervisor->RunAsync(token); };
  } catch (...) {
    run = FailedRun(std::current_exception());
  }
  // Named, not temporaries: g++ 12 destroys a converted temporary argument of a coroutine
  // twice. The watcher goes after the listener, on every path.
  std::function<void(std::exception_ptr)> socket_stopped = [log](std::exception_ptr e) {
    log->LogSocketStopped(e);
  };
  std::string stopped_text = "The helper socket stopped accepting.";
  co_await RunBesideListenerAsync(executor, listener, std::move(run), stopping, socket_stopped,
                                  stopped_text);
}

}  // namespace trd::daemon::supervision
