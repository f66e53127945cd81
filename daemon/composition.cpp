#include "daemon/composition.h"

#include <filesystem>
#include <tuple>

#include "daemon/host/agent_status.h"
#include "daemon/host/clock.h"
#include "daemon/host/daemon_directory.h"
#include "daemon/host/hosted_services.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/logging/remote_events.h"
#include "daemon/host/secure_attention.h"
#include "daemon/host/socket_directory.h"
#include "daemon/host/standard_error.h"
#include "daemon/ipc/indicator_availability.h"
#include "daemon/ipc/indicator_menu.h"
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
#include "daemon/remote/relay_service.h"
#include "daemon/remote/relay_update_check.h"
#include "daemon/remote/system_network.h"
#include "daemon/remote/system_resume.h"
#include "daemon/sessions/clipboard_relay.h"
#include "daemon/sessions/ctrl_alt_del_sender.h"
#include "daemon/sessions/input_relay.h"
#include "daemon/sessions/rtc_engine.h"
#include "daemon/sessions/video_relay.h"
#include "daemon/sessions/viewer_session.h"
#include "daemon/supervision/closed_indicators.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_service.h"
#include "daemon/supervision/indicator_supervisor_log.h"
#include "daemon/supervision/indicator_supervisor_service.h"
#include "daemon/supervision/local_stop_and_close.h"
#include "daemon/support/audit_folder.h"
#include "daemon/support/audit_trail.h"
#include "daemon/support/audit_upload.h"
#include "daemon/support/sealed_box.h"
#include "daemon/support/session_audit.h"
#include "daemon/support/support_file_verb.h"
#include "daemon/update/daemon_updater_starter.h"
#include "daemon/update/detached_process.h"
#include "daemon/update/installed_jobs.h"
#include "daemon/update/pkg_inspection.h"
#include "daemon/update/self_uninstall.h"
#include "daemon/update/update_check_state.h"
#include "daemon/update/update_finished.h"
#include "daemon/update/update_folder.h"
#include "daemon/update/update_holds.h"
#include "daemon/update/update_service.h"
#include "daemon/update/update_staging_impl.h"
#include "daemon/update/updater_copy.h"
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
  std::shared_ptr<host::CrashReportCount> crash_report_count;
  std::shared_ptr<support::AuditFolder> audit_folder;
  std::shared_ptr<support::AuditTrail> audit_trail;
  // Only when the build names a backend.
  std::shared_ptr<remote::IRegistrationApi> registration_api;
  std::shared_ptr<remote::AccessKeyReport> access_key_report;
  std::shared_ptr<remote::Enrollment> enrollment;
  std::shared_ptr<support::AuditUpload> audit_upload;
  std::shared_ptr<host::IStandardErrorRotation> standard_error_rotation;
  // The console-user record (platform/console), read by the local sockets' peer checks.
  std::shared_ptr<platform::console::ConsoleStore> console_record;
  std::shared_ptr<supervision::HelperStatus> helper_status;
  std::shared_ptr<supervision::HelperLink> helper_link;
  std::shared_ptr<sessions::VideoRelay> video_relay;
  // The console's sign-ins, which a close of remote access is tied to.
  std::shared_ptr<remote::SignIns> sign_ins;
  std::shared_ptr<remote::ActiveSessions> active_sessions;
  std::shared_ptr<remote::SystemResume> system_resume;
  // Each relay welcome, shared by the relay client and the access-key report.
  std::shared_ptr<remote::RelayWelcomes> relay_welcomes;
  // Whether the relay is connected, for the status.
  std::shared_ptr<remote::RelayStatus> relay_status;
  std::shared_ptr<host::ISecureAttention> secure_attention;
  std::shared_ptr<sessions::CtrlAltDelSender> ctrl_alt_del;
  std::shared_ptr<sessions::ClipboardRelay> clipboard_relay;
  std::shared_ptr<sessions::ConsoleInputGate> console_input_gate;
  std::shared_ptr<sessions::InputRelay> input_relay;
  // The local Stop of the agent's Stop Sharing.
  std::shared_ptr<supervision::LocalStopAndClose> local;
  // The daemon's one sink of agent messages, forwarding to the relays and audits in order.
  std::shared_ptr<supervision::CompositeHelperSink> helper_sink;
  std::shared_ptr<host::AgentStatus> agent_status;
  // What the update check is doing, for the indicator, the companion app and the status.
  std::shared_ptr<update::UpdateCheckState> update_check;
  // The agent availability the indicator shows, polled while an indicator is connected.
  std::shared_ptr<ipc::AvailabilityWatch> availability;
  // The restart of the indicators of sign-ins whose close ended, for the control and companion
  // sockets' services.
  std::shared_ptr<supervision::ClosedIndicators> closed_indicators;
  // What every viewer session is given.
  std::shared_ptr<const sessions::ViewerSessionServices> viewer_services;
  // The updates folder, and the hold on new sessions that an updater started by hand asks for.
  std::shared_ptr<update::UpdateFolder> update_folder;
  // The last update's record, for the status and the finished-update recorder.
  std::shared_ptr<update::UpdateRecordFile> update_record;
  std::shared_ptr<update::UpdateHolds> update_holds;
};

// The menu's support file, made in memory with the status of the daemon's own control
// socket; a file not made ends in its failure, which the menu logs once.
boost::asio::awaitable<std::optional<ipc::SupportFileMade>> MakeSupportFileForIndicator(
    std::string content_root, base::CancellationToken cancel) {
  std::exception_ptr failure;
  support::SupportFileCommand::Failed failed = [&failure](std::exception_ptr error) {
    failure = std::move(error);
  };
  support::SupportFileVerb::StatusSource status = support::SupportFileVerb::OwnStatus();
  std::optional<ipc::SupportFileMade> made =
      co_await support::SupportFileVerb::MakeForIndicatorAsync(
          std::move(failed), std::move(cancel), std::move(content_root), std::move(status));
  if (!made && failure) std::rethrow_exception(failure);
  co_return made;
}

// The indicator menu's start of the agent's removal: the output's path and the process's end.
class MenuUninstall final : public ipc::IMenuUninstall {
 public:
  MenuUninstall(boost::asio::any_io_executor executor,
                std::shared_ptr<const update::SelfUninstall> uninstall)
      : executor_(std::move(executor)), uninstall_(std::move(uninstall)) {}
  Started Start() override {
    update::SelfUninstall::Begun begun = uninstall_->Begin(executor_);
    return {std::move(begun.Output), std::move(begun.Ended)};
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const update::SelfUninstall> uninstall_;
};

// The relay client's: the output's path and the process id; the process is reaped when it ends.
class RelayUninstall final : public remote::ISelfUninstall {
 public:
  RelayUninstall(boost::asio::any_io_executor executor,
                 std::shared_ptr<const update::SelfUninstall> uninstall)
      : executor_(std::move(executor)), uninstall_(std::move(uninstall)) {}
  Started Start() override {
    update::SelfUninstall::Begun begun = uninstall_->Begin(executor_);
    return {std::move(begun.Output), static_cast<int32_t>(begun.ProcessId)};
  }

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<const update::SelfUninstall> uninstall_;
};

// How the update check downloads, inspects and starts the updater: packages signed by the
// maker's team, the verified copy of the installed bundle started detached.
update::UpdateService::Install UpdateInstall(boost::asio::any_io_executor executor) {
  update::UpdateService::Install install;
  install.publisher = update::PkgInspection::MakersPublisher();
  install.staging = [publisher = install.publisher](
                        std::shared_ptr<const update::UpdateFolder> folder,
                        std::shared_ptr<update::UpdateHttp> http) {
    return std::make_shared<update::UpdateStaging>(std::move(folder), std::move(http), publisher);
  };
  install.starter = [executor](std::shared_ptr<const update::UpdateFolder> folder) {
    auto copy = std::make_shared<update::UpdaterCopy>(folder);
    return std::make_shared<update::DaemonUpdaterStarter>(
        executor, std::move(folder), std::move(copy),
        [](const std::vector<std::string>& command_line, const std::string& log,
           std::optional<int> descriptor) {
          return update::DetachedProcess::Start(command_line, log, descriptor);
        },
        [](pid_t pid) { update::DetachedProcess::Reap(pid); }, host::SystemClock::Instance());
  };
  return install;
}

// The restart of the indicators of a close that ended, as the socket services take it.
std::function<void(const remote::CloseBlock&, std::function<void(int32_t, int32_t)>)>
RestartIndicatorsOf(std::shared_ptr<supervision::ClosedIndicators> closed) {
  return [closed](const remote::CloseBlock& ended, std::function<void(int32_t, int32_t)> report) {
    closed->Restart(ended, std::move(report));
  };
}

}  // namespace

void AddRelayService(host::HostContext& context, const RemoteSessionParts& parts) {
  remote::RelayService::Parts relay;
  relay.enrollment = parts.enrollment;
  relay.starter = parts.starter;
  relay.audit = parts.audit;
  relay.status = parts.relay_status;
  relay.helper = parts.helper;
  relay.wake = parts.wake;
  relay.sessions = parts.sessions;
  relay.welcomes = parts.welcomes;
  relay.uninstaller = parts.uninstaller;
  if (parts.update_check) {
    relay.update_check = std::make_shared<remote::RelayUpdateCheck>(parts.update_check);
  }
  context.host.Add(
      std::make_shared<remote::RelayService>(context.executor, std::move(relay), context.loggers));
}

std::shared_ptr<void> ComposeDaemon(host::HostContext& context) {
  return ComposeDaemonWith(context, CompositionOptions{});
}

std::shared_ptr<void> ComposeDaemonWith(host::HostContext& context,
                                        const CompositionOptions& options) {
  auto s = std::make_shared<DaemonSingletons>();
  const auto& executor = context.executor;
  const auto& loggers = context.loggers;

  // Peers whose audit session the kernel doesn't keep are placed by the records of the
  // processes the service manager's stand-ins started into sessions; a process they didn't
  // start is in no session.
  ipc::SocketPeers::SetProcessSessionSource([](int32_t pid, uint64_t start_time) {
    return platform::launchd::AuditSessions::Of(pid, start_time,
                                                platform::launchd::AuditSessionRegistry());
  });

  // Singletons, in creation order.
  s->socket_directory = context.directory;  // opened before the host; owned by the entry path
  s->crash_report_count = std::make_shared<host::CrashReportCount>(executor, loggers);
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
      s->audit_upload = std::make_shared<support::AuditUpload>(
          s->audit_folder, s->audit_trail,
          std::make_shared<remote::AuditIngestionClient>(*api, version, 1),
          [enrollment](base::CancellationToken cancel) {
            return support::AuditUploadService::CredentialAsync(enrollment, std::move(cancel));
          },
          std::make_shared<support::AuditUploadLog>(loggers));
    }
  }
  s->standard_error_rotation = std::make_shared<host::StandardErrorRotation>();
  s->console_record = std::make_shared<platform::console::FileConsoleStore>(
      platform::console::FileConsoleStore::kDefaultPath);
  s->helper_status = std::make_shared<supervision::HelperStatus>();
  s->helper_link = std::make_shared<supervision::HelperLink>(executor);
  s->video_relay = std::make_shared<sessions::VideoRelay>(
      s->helper_link, std::make_shared<sessions::VideoRelayLog>(loggers));
  {
    auto console_users = std::make_shared<remote::ConsoleUserStore>(s->console_record);
    s->sign_ins = std::make_shared<remote::SignIns>(
        [console_users] { return console_users->ReadSessions(); });
  }
  {
    const host::logging::Logger registry_log =
        loggers.CreateLogger(host::logging::StopBlockLogEvents::kCategory);
    s->active_sessions = std::make_shared<remote::ActiveSessions>(
        host::SystemClock::Instance(), std::make_shared<remote::StopBlockFile>(s->socket_directory),
        std::make_shared<remote::StopBlockLog>(registry_log),
        std::make_shared<remote::CloseBlockFile>(s->socket_directory),
        std::make_shared<remote::CloseBlockLog>(registry_log), s->sign_ins);
  }
  s->system_resume = std::make_shared<remote::SystemResume>();
  s->relay_welcomes = std::make_shared<remote::RelayWelcomes>();
  s->relay_status = std::make_shared<remote::RelayStatus>(true);
  s->secure_attention = std::make_shared<host::NoSecureAttention>();
  s->ctrl_alt_del = std::make_shared<sessions::CtrlAltDelSender>();
  s->clipboard_relay = std::make_shared<sessions::ClipboardRelay>();
  s->console_input_gate = std::make_shared<sessions::ConsoleInputGate>(
      sessions::ConsoleInputGate::ReaderOf(s->console_record));
  s->input_relay = std::make_shared<sessions::InputRelay>(s->helper_link, s->console_input_gate);
  {
    // The agent's Stop Sharing is the local Stop, logged as the indicator supervision's.
    auto stop_log = std::make_shared<supervision::IndicatorSupervisorLog>(loggers);
    s->local = std::make_shared<supervision::LocalStopAndClose>(
        s->active_sessions, s->audit_trail,
        [stop_log](int32_t ended) { stop_log->LocalStop(ended); },
        [](supervision::CloseOutcome, int32_t) {});
    s->helper_sink = std::make_shared<supervision::CompositeHelperSink>(
        std::vector<std::shared_ptr<supervision::IHelperSink>>{
            s->video_relay, s->clipboard_relay, s->ctrl_alt_del, s->input_relay,
            std::make_shared<support::ConsoleViewAudit>(s->active_sessions, s->audit_trail),
            std::make_shared<supervision::UserStoppedSharingSink>(s->local)});
  }
  s->update_folder = std::make_shared<update::UpdateFolder>(s->socket_directory,
                                                            update::UpdateFolder::kMaxPackageBytes);
  s->update_record = std::make_shared<update::UpdateRecordFile>(s->update_folder);
  s->update_check = std::make_shared<update::UpdateCheckState>();
  s->agent_status = std::make_shared<host::AgentStatus>(
      host::AgentVersion::Of(),
      host::AgentStatus::Sources{s->active_sessions, s->helper_status, s->audit_trail,
                                 s->console_record, s->enrollment, s->relay_status,
                                 s->crash_report_count, s->update_record, s->update_check});
  s->availability = std::make_shared<ipc::AvailabilityWatch>(
      [helper = s->helper_status, audit = s->audit_trail, sessions = s->active_sessions,
       enrollment = s->enrollment, relay = s->relay_status] {
        supervision::HelperStatusSnapshot snapshot = helper->Current();
        ipc::IndicatorAvailability::Inputs inputs;
        inputs.Helper = &snapshot;
        inputs.Enrollment = enrollment->State();
        inputs.RelayConnected = relay->Connected();
        inputs.AuditRecording = audit->IsRecording();
        inputs.UpdateHeld = sessions->UpdateHeld();
        return ipc::IndicatorAvailability::For(inputs);
      });
  s->closed_indicators = std::make_shared<supervision::ClosedIndicators>(
      std::make_shared<update::InstalledJobs>(), s->sign_ins);
  s->update_holds = std::make_shared<update::UpdateHolds>(executor, s->active_sessions,
                                                          s->update_folder, loggers);

  // The agent's own removal, a detached run of the installed program's uninstall: the
  // indicator's menu and the companion app's removal also take the permissions away, the
  // backend's removal of the device hands over to the installed version's own.
  const std::string install_directory =
      std::filesystem::path(context.content_root).parent_path().string();
  auto reset_grants_uninstall =
      std::make_shared<update::SelfUninstall>(install_directory, "--reset-grants");
  auto follow_update_uninstall =
      std::make_shared<update::SelfUninstall>(install_directory, "--follow-update");

  // Long-running parts, in start order; they stop in the reverse order. A subsystem adds its
  // parts here, in their place in the order.
  context.host.Add(s->crash_report_count);
  context.host.Add(std::make_shared<host::StandardErrorRotationService>(
      executor, s->standard_error_rotation, loggers));
  context.host.Add(
      std::make_shared<host::AuditService>(executor, s->audit_trail, host::AgentVersion::Of()));
  context.host.Add(
      std::make_shared<update::UpdateFinishedRecorder>(executor, s->update_record, s->audit_trail));
  context.host.Add(std::make_shared<host::StopBlockRelease>(s->active_sessions));
  if (s->audit_upload) {
    context.host.Add(
        std::make_shared<support::AuditUploadService>(executor, s->audit_upload, s->enrollment));
  }
  if (s->access_key_report) {
    context.host.Add(std::make_shared<remote::AccessKeyReportService>(
        executor, s->access_key_report, s->enrollment, s->relay_welcomes));
  }
  context.host.Add(
      std::make_shared<host::ConsoleInputService>(executor, s->console_input_gate, loggers));
  {
    ipc::ControlSocketService::Sources control;
    control.status = s->agent_status;
    control.enrollment = s->enrollment;
    control.sessions = s->active_sessions;
    control.hold_for_update = [holds = s->update_holds] { return holds->Hold(); };
    control.restart_indicators = RestartIndicatorsOf(s->closed_indicators);
    context.host.Add(std::make_shared<ipc::ControlSocketService>(executor, s->socket_directory,
                                                                 std::move(control), loggers));
  }
  {
    // The update service the build names, if any.
    update::UpdateService::Settings update_settings;
    update_settings.service = update::UpdateService::BuiltInService();
    std::tie(update_settings.timings.FirstAfter, update_settings.timings.FirstWithin) =
        remote::RemoteBackends::FirstUpdateCheck();
    update_settings.install = UpdateInstall(executor);
    context.host.Add(std::make_shared<update::UpdateService>(
        executor, s->update_check, s->active_sessions, s->socket_directory, loggers,
        std::move(update_settings), host::SystemClock::Instance()));
  }
  supervision::HelperSupervisorService::Settings helper_settings;
  helper_settings.content_root = context.content_root;
  auto helper_service = std::make_shared<supervision::HelperSupervisorService>(
      executor, s->socket_directory, s->helper_status, s->helper_link, s->helper_sink,
      [sessions = s->active_sessions] { return !sessions->Snapshot().Sessions.empty(); }, loggers,
      helper_settings);
  context.host.Add(helper_service);
  supervision::IndicatorSupervisorService::Settings indicator_settings;
  indicator_settings.console_session = [helper_service] {
    return helper_service->ConsoleAuditSession();
  };
  indicator_settings.read_owner = [helper_service](int32_t session) {
    return helper_service->ReadOwner(session);
  };
  indicator_settings.make_support_file =
      [content_root = context.content_root](base::CancellationToken cancel) {
        std::string root = content_root;
        return MakeSupportFileForIndicator(std::move(root), std::move(cancel));
      };
  indicator_settings.uninstall = std::make_shared<MenuUninstall>(executor, reset_grants_uninstall);
  ipc::IndicatorAccessKey access_key{
      [enrollment = s->enrollment] { return enrollment->AccessKeyProtected(); },
      [enrollment = s->enrollment](base::CancellationToken cancel) {
        // The signal of the next change is taken at this call, not when the wait first runs.
        return enrollment->NextChangeAsync(std::move(cancel));
      }};
  // The connected indicator is the clipboard relay's local side.
  context.host.Add(std::make_shared<supervision::IndicatorSupervisorService>(
      executor, s->socket_directory, s->active_sessions, s->audit_trail, s->helper_status,
      s->helper_link, s->clipboard_relay, s->availability, s->update_check, access_key, loggers,
      indicator_settings));
  // The companion app passes only when its running code is signed with the maker's key, as the
  // build names it.
  {
    ipc::CompanionService::Sources companion;
    companion.console = s->console_record;
    companion.console_record = platform::console::FileConsoleStore::kDefaultPath;
    companion.sessions = s->active_sessions;
    companion.helper_status = s->helper_status;
    companion.helper_link = s->helper_link;
    companion.enrollment = s->enrollment;
    companion.read_owner = [helper_service](int32_t session) {
      return helper_service->ReadOwner(session);
    };
    companion.audit = s->audit_trail;
    companion.availability = s->availability;
    companion.updates = s->update_check;
    companion.restart_indicators = RestartIndicatorsOf(s->closed_indicators);
    context.host.Add(std::make_shared<ipc::CompanionService>(
        executor, s->socket_directory, std::move(companion),
        platform::codesign::TrustAnchors::Maker(), loggers));
  }
  context.host.Add(std::make_shared<host::CloseBlockWatchService>(executor, s->active_sessions));
  {
    update::EndpointInstall::Where where;
    where.plutil = TRD_PLUTIL_PATH;
    where.run = [](const std::string& path, const std::vector<std::string>& arguments) {
      return update::SystemTool::Run(path, arguments);
    };
    context.host.Add(std::make_shared<host::EndpointWatchService>(
        executor, s->active_sessions,
        std::make_shared<host::EndpointSeenStore>(s->socket_directory), std::move(where),
        reset_grants_uninstall, host::SystemClock::Instance(), loggers));
  }
  context.host.Add(std::make_shared<host::KeepAwakeService>(
      executor, std::make_shared<remote::KeepAwakeLog>(loggers), s->active_sessions,
      [](remote::IdleSleepAssertion::OnWakeFailure on_wake_failure) {
        return std::make_shared<remote::IdleSleepAssertion>(
            std::make_shared<platform::power::IdleSleepRegistry>(), std::move(on_wake_failure));
      }));
  context.host.Add(std::make_shared<host::SystemPowerService>(executor, s->system_resume, loggers));

  // The WebRTC engine is bound at the first session, to the system's plugins only, with its
  // registry in the daemon's directory. Nothing is loaded here.
  sessions::RtcEngine::LoadOnlyFromTheSystem(s->socket_directory->PathOf(kEngineRegistry));
  // libsodium is bound to the install's own copy; nothing is loaded until a support file.
  if (!context.content_root.empty()) {
    support::SodiumLibrary::LoadOnlyFromTheInstall(
        host::InstallLayout::Of(context.content_root).library_directory);
  }
  {
    auto services = std::make_shared<sessions::ViewerSessionServices>();
    services->executor = executor;
    services->link = s->helper_link;
    services->video = s->video_relay;
    services->clipboard = s->clipboard_relay;
    services->input = s->input_relay;
    services->status = s->helper_status;
    services->ctrl_alt_del = s->ctrl_alt_del;
    services->secure_attention = s->secure_attention;
    services->registry = s->active_sessions;
    services->audit = s->audit_trail;
    services->clock = host::SystemClock::Instance();
    services->tunings = sessions::BitrateTunings::Uniform(sessions::BitrateTuning::Responsive());
    services->agent_version = host::AgentVersion::Of().ToString();
    // Every line of a session is the relay service's event 402.
    services->line_log = [log = host::logging::EventLog<host::logging::RelayServiceEvents>(
                              loggers)](const std::string& line) { log.Log<"LogLine">(line); };
    services->refusals = std::make_shared<host::logging::LogRateLimit>(
        host::logging::LogRateLimit::kRefusals, services->clock);
    services->rtc = options.rtc;
    s->viewer_services = std::move(services);
  }
  // Last, the part that accepts remote sessions.
  const RemoteSessionParts remote_parts{
      sessions::MakeViewerSessionStarter(s->viewer_services),
      s->clipboard_relay,
      s->active_sessions,
      s->local,
      s->audit_trail,
      s->enrollment,
      s->helper_status,
      s->system_resume,
      s->relay_welcomes,
      s->relay_status,
      std::make_shared<RelayUninstall>(executor, follow_update_uninstall),
      s->update_check};
  if (options.add_remote_sessions) {
    options.add_remote_sessions(context, remote_parts);
  } else {
    AddRelayService(context, remote_parts);
  }

  return s;
}

}  // namespace trd::daemon
