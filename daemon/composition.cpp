#include "daemon/composition.h"

#include "daemon/host/socket_directory.h"
#include "daemon/host/standard_error.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/ipc/socket_services.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_service.h"
#include "platform/console/console_store.h"
#include "platform/launchd/audit_sessions.h"

namespace trd::daemon {

namespace {

// The singletons the host creates once and hands to every part that needs them. Members are
// created in declaration order and destroyed in the reverse order, after the host.
// A subsystem adds its singletons here, in their place in the order.
struct DaemonSingletons {
  std::shared_ptr<host::SocketDirectory> socket_directory;
  std::shared_ptr<host::IStandardErrorRotation> standard_error_rotation;
  // The console-user record (platform/console), read by the local sockets' peer checks.
  std::shared_ptr<platform::console::ConsoleStore> console_record;
  std::shared_ptr<supervision::HelperLink> helper_link;
  std::shared_ptr<supervision::HelperStatus> helper_status;
  // The daemon's one sink of agent messages; the relays and audits add themselves in order.
  std::shared_ptr<supervision::CompositeHelperSink> helper_sink;
};

}  // namespace

std::shared_ptr<void> ComposeDaemon(host::HostContext& context) {
  auto s = std::make_shared<DaemonSingletons>();
  const auto& executor = context.executor;
  const auto& loggers = context.loggers;

  // Peers whose audit session the kernel doesn't keep are placed by the records of the
  // processes the service manager's stand-ins started into sessions.
  ipc::SocketPeers::SetProcessSessionSource([](int32_t pid, uint64_t start_time) {
    return platform::launchd::AuditSessions::Of(pid, start_time,
                                                platform::launchd::AuditSessionRegistry());
  });

  // Singletons, in creation order.
  s->socket_directory = context.directory;  // opened before the host; owned by the entry path
  s->standard_error_rotation = std::make_shared<host::StandardErrorRotation>();
  s->console_record = std::make_shared<platform::console::FileConsoleStore>(
      platform::console::FileConsoleStore::kDefaultPath);
  // Failing both the kernel and those records, a peer's session is the console's sign-in.
  ipc::SocketPeers::SetConsoleSessionSource(
      [record = s->console_record]() -> std::optional<int32_t> {
        std::optional<ipc::ConsoleSignIn> sign_in = ipc::ReadConsoleSignIn(*record);
        if (!sign_in) return std::nullopt;
        return sign_in->audit_session_id;
      });
  s->helper_link = std::make_shared<supervision::HelperLink>(executor);
  s->helper_status = std::make_shared<supervision::HelperStatus>();
  s->helper_sink = std::make_shared<supervision::CompositeHelperSink>(
      std::vector<std::shared_ptr<supervision::IHelperSink>>{});

  // Long-running parts, in start order; they stop in the reverse order. A subsystem adds its
  // parts here, in their place in the order.
  context.host.Add(std::make_shared<host::StandardErrorRotationService>(
      executor, s->standard_error_rotation, loggers));
  context.host.Add(
      std::make_shared<ipc::ControlSocketService>(executor, s->socket_directory, loggers));
  supervision::HelperSupervisorService::Settings helper_settings;
  helper_settings.content_root = context.content_root;
  context.host.Add(std::make_shared<supervision::HelperSupervisorService>(
      executor, s->socket_directory, s->helper_status, s->helper_link, s->helper_sink,
      /*viewers_present=*/nullptr, loggers, helper_settings));
  // No code-signing check of the companion app exists here yet, so no peer passes as it.
  context.host.Add(std::make_shared<ipc::CompanionService>(
      executor, s->socket_directory, s->console_record,
      [](const ipc::SocketCaller&) { return false; }, loggers));

  return s;
}

}  // namespace trd::daemon
