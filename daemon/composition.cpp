#include "daemon/composition.h"

#include "daemon/host/agent_status.h"
#include "daemon/host/clock.h"
#include "daemon/host/hosted_services.h"
#include "daemon/host/socket_directory.h"
#include "daemon/host/standard_error.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/ipc/socket_services.h"
#include "daemon/remote/access_key_report.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/remote/block_files.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/keep_awake.h"
#include "daemon/remote/registration_setup.h"
#include "daemon/remote/relay_access.h"
#include "daemon/remote/system_network.h"
#include "daemon/remote/system_resume.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_service.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "daemon/supervision/local_stop_and_close.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/audit_trail.h"
#include "daemon/support/session_audit.h"
#include "platform/console/console_store.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/power/idle_sleep_registry.h"

namespace trd::daemon {

namespace {

// The singletons the host creates once and hands to every part that needs them. Members are
// created in declaration order and destroyed in the reverse order, after the host.
// A subsystem adds its singletons here, in their place in the order.
struct DaemonSingletons {
  std::shared_ptr<host::SocketDirectory> socket_directory;
  std::shared_ptr<support::AuditFolder> audit_folder;
  std::shared_ptr<support::AuditTrail> audit_trail;
  // Only when the build names a backend.
  std::shared_ptr<remote::IRegistrationApi> registration_api;
  std::shared_ptr<remote::AccessKeyReport> access_key_report;
  std::shared_ptr<remote::Enrollment> enrollment;
  std::shared_ptr<host::IStandardErrorRotation> standard_error_rotation;
  // The console-user record (platform/console), read by the local sockets' peer checks.
  std::shared_ptr<platform::console::ConsoleStore> console_record;
  std::shared_ptr<supervision::HelperStatus> helper_status;
  std::shared_ptr<supervision::HelperLink> helper_link;
  std::shared_ptr<remote::ActiveSessions> active_sessions;
  std::shared_ptr<remote::SystemResume> system_resume;
  // Each relay welcome, shared by the relay client and the access-key report.
  std::shared_ptr<remote::RelayWelcomes> relay_welcomes;
  // The daemon's one sink of agent messages; the relays and audits add themselves in order.
  std::shared_ptr<supervision::CompositeHelperSink> helper_sink;
  std::shared_ptr<host::AgentStatus> agent_status;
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
  s->audit_folder = std::make_shared<support::AuditFolder>(s->socket_directory);
  s->audit_trail = std::make_shared<support::AuditTrail>(
      s->audit_folder, std::make_shared<support::AuditTrailLog>(loggers),
      std::make_shared<support::SystemAuditClock>());
  {
    // The backend the build names, if any; without one no backend client exists and
    // enrollment answers that there is nothing to enroll with.
    const std::optional<std::string> environment = remote::RegistrationSetup::BuiltInEnvironment();
    const std::optional<boost::urls::url> api = remote::RemoteBackends::ApiOf(environment);
    const host::AgentVersion version = host::AgentVersion::Of();
    if (api) {
      s->registration_api = std::make_shared<remote::RegistrationClient>(*api, version, 1);
    }
    auto enrollment_log = std::make_shared<remote::EnrollmentLog>(loggers);
    if (remote::RegistrationSetup::NoticeOf(api) == 1) {
      enrollment_log->LogBuiltIn(*environment, remote::HostOf(*api));
    }
    const remote::AgentInfo agent = remote::RegistrationSetup::Agent(version);
    s->enrollment = std::make_shared<remote::Enrollment>(
        std::make_shared<remote::MachineCredentialKeychain>(
            remote::MachineCredentialKeychain::kSystemKeychain),
        s->registration_api, &agent, [] { return remote::RegistrationSetup::Capabilities(); },
        [] { return remote::AgentNetwork::From(remote::SystemNetwork::Read()); }, s->audit_trail,
        enrollment_log);
    if (api) {
      auto enrollment = s->enrollment;
      s->access_key_report = std::make_shared<remote::AccessKeyReport>(
          std::make_shared<remote::AccessKeyRequiredClient>(*api, version, 1),
          [enrollment](base::CancellationToken cancel) {
            return enrollment->GetAccessKeySettingAsync(std::move(cancel));
          },
          std::make_shared<remote::AccessKeyReportLog>(loggers));
    }
  }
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
  s->helper_status = std::make_shared<supervision::HelperStatus>();
  s->helper_link = std::make_shared<supervision::HelperLink>(executor);
  {
    const host::logging::Logger registry_log =
        loggers.CreateLogger(host::logging::StopBlockLogEvents::kCategory);
    auto console_users = std::make_shared<remote::ConsoleUserStore>(s->console_record);
    s->active_sessions = std::make_shared<remote::ActiveSessions>(
        host::SystemClock::Instance(), std::make_shared<remote::StopBlockFile>(s->socket_directory),
        std::make_shared<remote::StopBlockLog>(registry_log),
        std::make_shared<remote::CloseBlockFile>(s->socket_directory),
        std::make_shared<remote::CloseBlockLog>(registry_log),
        std::make_shared<remote::SignIns>(
            [console_users] { return console_users->ReadSessions(); }));
  }
  s->system_resume = std::make_shared<remote::SystemResume>();
  s->relay_welcomes = std::make_shared<remote::RelayWelcomes>();
  {
    // The agent's Stop Sharing is the local Stop, logged as the indicator supervision's.
    auto stop_log = std::make_shared<supervision::IndicatorSupervisorLog>(loggers);
    auto local = std::make_shared<supervision::LocalStopAndClose>(
        s->active_sessions, s->audit_trail,
        [stop_log](int32_t ended) { stop_log->LocalStop(ended); },
        [](supervision::CloseOutcome, int32_t) {});
    s->helper_sink = std::make_shared<supervision::CompositeHelperSink>(
        std::vector<std::shared_ptr<supervision::IHelperSink>>{
            std::make_shared<support::ConsoleViewAudit>(s->active_sessions, s->audit_trail),
            std::make_shared<supervision::UserStoppedSharingSink>(local)});
  }
  s->agent_status = std::make_shared<host::AgentStatus>(
      host::AgentVersion::Of(),
      host::AgentStatus::Sources{s->active_sessions, s->helper_status, s->audit_trail,
                                 s->console_record, s->enrollment});

  // Long-running parts, in start order; they stop in the reverse order. A subsystem adds its
  // parts here, in their place in the order.
  context.host.Add(std::make_shared<host::StandardErrorRotationService>(
      executor, s->standard_error_rotation, loggers));
  context.host.Add(
      std::make_shared<host::AuditService>(executor, s->audit_trail, host::AgentVersion::Of()));
  context.host.Add(std::make_shared<host::StopBlockRelease>(s->active_sessions));
  if (s->access_key_report) {
    context.host.Add(std::make_shared<remote::AccessKeyReportService>(
        executor, s->access_key_report, s->enrollment, s->relay_welcomes));
  }
  {
    ipc::ControlSocketService::Sources control;
    control.status = s->agent_status;
    control.enrollment = s->enrollment;
    control.sessions = s->active_sessions;
    context.host.Add(std::make_shared<ipc::ControlSocketService>(executor, s->socket_directory,
                                                                 std::move(control), loggers));
  }
  supervision::HelperSupervisorService::Settings helper_settings;
  helper_settings.content_root = context.content_root;
  context.host.Add(std::make_shared<supervision::HelperSupervisorService>(
      executor, s->socket_directory, s->helper_status, s->helper_link, s->helper_sink,
      [sessions = s->active_sessions] { return !sessions->Snapshot().Sessions.empty(); }, loggers,
      helper_settings));
  // The companion app passes only when its running code is signed with the maker's key, as the
  // build names it.
  context.host.Add(
      std::make_shared<ipc::CompanionService>(executor, s->socket_directory, s->console_record,
                                              platform::codesign::TrustAnchors::Maker(), loggers));
  context.host.Add(std::make_shared<host::CloseBlockWatchService>(executor, s->active_sessions));
  context.host.Add(std::make_shared<host::KeepAwakeService>(
      executor, std::make_shared<remote::KeepAwakeLog>(loggers), s->active_sessions,
      [](remote::IdleSleepAssertion::OnWakeFailure on_wake_failure) {
        return std::make_shared<remote::IdleSleepAssertion>(
            std::make_shared<platform::power::IdleSleepRegistry>(), std::move(on_wake_failure));
      }));
  context.host.Add(std::make_shared<host::SystemPowerService>(executor, s->system_resume, loggers));

  return s;
}

}  // namespace trd::daemon
