#include "daemon/update/daemon_update.h"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/host/interop/failure.h"
#include "daemon/ipc/socket_control_client.h"
#include "daemon/update/daemon_status_source.h"
#include "daemon/update/detached_process.h"
#include "daemon/update/installed_jobs.h"
#include "daemon/update/pkg_inspection.h"
#include "daemon/update/pkg_installer.h"
#include "daemon/update/update_holds.h"
#include "daemon/update/update_record.h"
#include "daemon/update/updater_log.h"

namespace trd::daemon::update {

using host::interop::AccessDeniedException;
using host::interop::IoException;

namespace {

boost::asio::awaitable<std::optional<pb::UpdateHoldOutcome>> AskHoldAsync(
    std::chrono::nanoseconds connect_limit, base::CancellationToken cancel) {
  ipc::SocketControlClient client;
  const std::optional<pb::UpdateHoldResponse> answer = co_await client.RequestUpdateHoldAsync(
      std::chrono::duration_cast<ipc::SocketControlClient::Duration>(connect_limit),
      std::move(cancel));
  if (!answer) co_return std::nullopt;
  co_return answer->outcome();
}

}  // namespace

DaemonUpdate::Parts DaemonUpdate::Parts::ForThisMac() {
  Parts parts;
  parts.hold = [] {
    DaemonUpdateHold hold(kDaemonLimit, &AskHoldAsync);
    // The verb does nothing else meanwhile: the request runs on a loop of this thread's own.
    boost::asio::io_context io;
    const base::CancellationToken none;
    auto outcome = boost::asio::co_spawn(io, hold.RequestAsync(none), boost::asio::use_future);
    io.run();
    return outcome.get();
  };
  parts.status = [] { return std::make_unique<DaemonStatusSource>(kDaemonLimit); };
  parts.jobs = [] { return InstalledJobs().StartWhatIsNotLoaded(); };
  parts.spawn = [](const std::vector<std::string>& command_line, const std::string& log,
                   std::optional<int> descriptor) {
    return DetachedProcess::Start(command_line, log, descriptor);
  };
  return parts;
}

int DaemonUpdate::Run(const UpdaterRequest& request, host::logging::TextWriter& output,
                      host::logging::TextWriter& error, bool is_root,
                      const std::optional<std::string>& executable, const Parts& parts,
                      const std::string& directory, const std::string& installed) {
  if (!is_root) {
    error.Write("Run this with sudo.\n");
    return 4;
  }
  if (!executable) {
    error.Write(
        "The update wasn't started: where Tovan Remote Desktop runs from couldn't be read. "
        "Restart the Mac, then run update again.\n");
    return 1;
  }
  std::shared_ptr<host::SocketDirectory> opened;
  try {
    opened = host::SocketDirectory::Open(directory, 0);
  } catch (const IoException&) {
    error.Write(
        "The update wasn't started: its folder couldn't be opened. Restart the Mac, then "
        "run update again.\n");
    return 1;
  }
  auto folder = std::make_shared<const UpdateFolder>(opened, UpdateFolder::kMaxPackageBytes);
  UpdaterCopy copy(folder, installed);
  const std::string bundle = InstalledBundle::BundleOf(*executable);
  if (InstalledBundle::IsSame(bundle, installed)) {
    return Start(*folder, copy, request, output, error, parts.hold, parts.spawn);
  }
  if (InstalledBundle::IsSame(bundle, copy.Path())) {
    // The copy's log: the daemon's line format on standard output ("updater.log").
    std::shared_ptr<host::logging::TextWriter> writer(&output, [](host::logging::TextWriter*) {});
    host::logging::LoggerFactory loggers(std::make_shared<host::logging::LineSink>(writer));
    UpdaterLog log(loggers);
    PkgInstaller installer(folder);
    std::unique_ptr<IDaemonStatus> status = parts.status();
    return RunCopy(folder, request, log, installer, *status, parts.jobs,
                   UpdateFolder::kHandedLockDescriptor, AgentVersion::Of(), IUpdateTime::System(),
                   {}, parts.timings);
  }
  // The bundle as a person reads it: ".." steps resolved in the text.
  std::string shown = std::filesystem::path(bundle).lexically_normal().string();
  if (shown.size() > 1 && shown.back() == '/') shown.pop_back();
  error.Write("update runs from the installed bundle, " + installed + ", not " + shown + ".\n");
  return 1;
}

int DaemonUpdate::Start(const UpdateFolder& folder, const UpdaterCopy& copy,
                        const UpdaterRequest& request, host::logging::TextWriter& output,
                        host::logging::TextWriter& error, const Hold& hold,
                        const UpdaterLaunch::Spawn& spawn) {
  const std::string version = request.Version.ToString();
  try {
    folder.EnsureFolder();
    // This process's descriptor of the lock closes on every way out; after a start the copy's
    // keeps it held.
    std::optional<UpdateLock> lock = folder.TryLock();
    if (!lock) {
      error.Write("An update is running already; nothing was started.\n");
      return 1;
    }
    const std::optional<pb::UpdateHoldOutcome> held = hold();
    if (held == pb::UPDATE_HOLD_OUTCOME_HELD) {
      output.Write("New sessions are held off while the update runs.\n");
    } else if (held == pb::UPDATE_HOLD_OUTCOME_SESSION_CONNECTED) {
      error.Write(
          "A remote session is connected: run update again once it has ended. Nothing "
          "was started.\n");
      return 1;
    } else {
      output.Write(
          "The daemon didn't answer, so new sessions aren't held off while the update "
          "runs.\n");
    }
    const pid_t pid = UpdaterLaunch::Launch(folder, copy, request, *lock, spawn);
    output.Write("The update to " + version + " runs as process " + std::to_string(pid) +
                 ". Its log: " + folder.PathOf(UpdateFolder::kUpdaterLog) +
                 "; installer's: " + folder.PathOf(UpdateFolder::kInstallerLog) + ".\n");
    return 0;
  } catch (const IoException&) {
  }
  error.Write("The update to " + version +
              " wasn't started. Restart the Mac, then run update "
              "again.\n");
  return 1;
}

void DaemonUpdate::Record(const UpdateRecordFile& records, const UpdateResult& result,
                          IUpdateLog& log) {
  try {
    records.Write(UpdateRecord{result.Outcome, result.Version, FinishedTime::Now()});
  } catch (const IoException&) {
    log.NotRecorded(std::current_exception());
  } catch (const AccessDeniedException&) {
    log.NotRecorded(std::current_exception());
  }
}

int DaemonUpdate::RunCopy(const std::shared_ptr<const UpdateFolder>& folder,
                          const UpdaterRequest& request, IUpdateLog& log, IPkgInstaller& installer,
                          IDaemonStatus& status, const StartJobs& jobs, int descriptor,
                          const AgentVersion& running, IUpdateTime& time,
                          UpdateRun::Inspect inspect, UpdateTimings timings) {
  std::optional<UpdateLock> lock;
  try {
    folder->EnsureFolder();
    lock = folder->AdoptLock(descriptor);
  } catch (const IoException&) {
    log.Broke(std::current_exception());
    return 1;
  }
  if (!lock) {
    log.NotHandedTheLock();
    return 1;
  }
  const InstallerPublisher publisher = PkgInspection::MakersPublisher();
  if (!inspect) {
    inspect = [publisher](const PkgFile& pkg) { return PkgInspection::Inspect(pkg, publisher); };
  }
  UpdateResult result{pb::UPDATE_OUTCOME_FAILED, request.Version};
  std::exception_ptr other;
  try {
    UpdateRun run(UpdateFiles(folder), installer, status, log, time, timings, publisher,
                  std::move(inspect));
    result = run.Run(request, running);
  } catch (const IoException&) {
    log.Broke(std::current_exception());
  } catch (const AccessDeniedException&) {
    log.Broke(std::current_exception());
  } catch (...) {
    other = std::current_exception();  // recorded as failed, jobs started, then it leaves
  }
  Record(UpdateRecordFile(folder), result, log);
  // Whatever happened, the jobs the install left unloaded are started again.
  for (const auto& [job, started] : jobs()) {
    if (started) {
      log.LogJobStarted(job);
    } else {
      log.LogJobNotStarted(job);
    }
  }
  if (other) std::rethrow_exception(other);
  return result.Outcome == pb::UPDATE_OUTCOME_INSTALLED ? 0 : 1;
}

}  // namespace trd::daemon::update
