// The "update --version <v> --sha256 <hash>" verb. Run from the installed bundle, it takes the
// updater lock, asks the daemon to hold new sessions, makes the verified copy and starts it
// with the lock; run from that copy ("updater.app"), it is the updater: it adopts the lock
// handed as descriptor 3, runs the update, records the outcome and starts the jobs the install
// left unloaded.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/socket_directory.h"
#include "daemon/update/daemon_updater_starter.h"
#include "daemon/update/installed_bundle.h"
#include "daemon/update/update_record.h"
#include "daemon/update/update_run.h"

namespace trd::daemon::update {

struct DaemonUpdate {
  using Hold = std::function<std::optional<pb::UpdateHoldOutcome>()>;
  // (job, whether the service manager started it), for each job the install left unloaded.
  using StartJobs = std::function<std::vector<std::pair<std::string, bool>>()>;

  // What the verb needs of the outside: the daemon's session hold, its status, the jobs.
  struct Parts {
    Hold hold;
    std::function<std::unique_ptr<IDaemonStatus>()> status;
    StartJobs jobs;
    UpdaterLaunch::Spawn spawn;
    // The copy's limits (the installer's, the wait for the new version's health).
    UpdateTimings timings{};

    // The system's: the hold and the status over the daemon's control socket (15 s each), the
    // service manager's jobs, the detached start.
    static Parts ForThisMac();
  };
  static constexpr std::chrono::seconds kDaemonLimit{15};

  // The verb: 4 without root; from the installed bundle the start of the copy, from the copy
  // the update itself (its log on `output`, in the daemon's line format), from anywhere else
  // nothing (1). `executable` is the running program's path, none when it can't be read.
  static int Run(const UpdaterRequest& request, host::logging::TextWriter& output,
                 host::logging::TextWriter& error, bool is_root,
                 const std::optional<std::string>& executable, const Parts& parts,
                 const std::string& directory = std::string(host::SocketDirectory::kDefaultPath),
                 const std::string& installed = std::string(InstalledBundle::kPath));

  // The installed bundle's start of the copy. 0 once started, 1 otherwise.
  static int Start(const UpdateFolder& folder, const UpdaterCopy& copy,
                   const UpdaterRequest& request, host::logging::TextWriter& output,
                   host::logging::TextWriter& error, const Hold& hold,
                   const UpdaterLaunch::Spawn& spawn);

  // The copy's run: 0 when the update was installed, 1 otherwise.
  static int RunCopy(const std::shared_ptr<const UpdateFolder>& folder,
                     const UpdaterRequest& request, IUpdateLog& log, IPkgInstaller& installer,
                     IDaemonStatus& status, const StartJobs& jobs, int descriptor,
                     const AgentVersion& running, IUpdateTime& time = IUpdateTime::System(),
                     UpdateRun::Inspect inspect = {}, UpdateTimings timings = {});

  // Writes "last-update" for the result, now; a failed write logs `NotRecorded`.
  static void Record(const UpdateRecordFile& records, const UpdateResult& result, IUpdateLog& log);
};

}  // namespace trd::daemon::update
