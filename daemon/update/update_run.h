// The updater copy's run of one update: the downloaded package checked again, the running
// daemon's status taken as a baseline, the installed version's package set aside (and checked)
// for a rollback, the installer run, the wait for the new version to answer healthy, and the
// rollback to the previous package when it doesn't. The updater is a process of its own that
// does nothing else, so the run is one sequence of blocking steps on its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/agent_version.h"
#include "daemon/update/installer_trust.h"
#include "daemon/update/pkg_file.h"
#include "daemon/update/update_folder.h"
#include "daemon/update/updater_start.h"

namespace trd::daemon::update {

using host::AgentVersion;

struct UpdateTimings {
  std::chrono::milliseconds Installer = std::chrono::minutes(10);     // the installer's limit
  std::chrono::milliseconds RunningWithin = std::chrono::minutes(5);  // the wait for health
  std::chrono::milliseconds PollEvery = std::chrono::seconds(5);      // the status poll
};

struct UpdateResult {
  pb::UpdateOutcome Outcome = pb::UPDATE_OUTCOME_FAILED;
  AgentVersion Version;  // the version the update was for, also after a rollback
  friend bool operator==(const UpdateResult&, const UpdateResult&) = default;
};

// The console and whether its agent was connected, as the daemon said before the install.
struct HelperBaseline {
  pb::ConsoleState Console = pb::CONSOLE_STATE_UNSPECIFIED;
  bool Connected = false;
  // None without a status, or for an unspecified or unknown console.
  static std::optional<HelperBaseline> Of(const std::optional<pb::StatusResponse>& status);
  friend bool operator==(const HelperBaseline&, const HelperBaseline&) = default;
};

struct UpdateHealth {
  // The status names `version`, and an enrolled daemon that expects its relay has it connected.
  static bool IsRunning(const std::optional<pb::StatusResponse>& status,
                        const AgentVersion& version);
  // An agent is connected again where one was before the install, or where the console changed
  // since; no baseline, or a console the daemon can't tell, asks nothing.
  static bool HelperUp(const pb::StatusResponse& status,
                       const std::optional<HelperBaseline>& baseline);
};

// How the installer ended: exited (with its code), or not (didn't start, or was ended).
struct InstallerResult {
  bool Exited = false;
  int32_t ExitCode = 0;
  friend bool operator==(const InstallerResult&, const InstallerResult&) = default;
};

class IPkgInstaller {
 public:
  virtual ~IPkgInstaller() = default;
  virtual InstallerResult Run(const std::string& package, std::chrono::milliseconds limit) = 0;
};

class IDaemonStatus {
 public:
  virtual ~IDaemonStatus() = default;
  // The running daemon's status; none when it doesn't answer in time.
  virtual std::optional<pb::StatusResponse> Query() = 0;
};

// The monotonic time of the run: now, and sleeping.
class IUpdateTime {
 public:
  virtual ~IUpdateTime() = default;
  virtual std::chrono::steady_clock::time_point Now() = 0;
  virtual void Sleep(std::chrono::milliseconds span) = 0;
  static IUpdateTime& System();
};

class IUpdateLog {
 public:
  virtual ~IUpdateLog() = default;
  virtual void LogStarting(const AgentVersion& installed, const AgentVersion& version) = 0;
  virtual void LogIncomingMissing() = 0;
  virtual void IncomingRejected(InstallerVerdict verdict, const InstallerFacts& facts) = 0;
  // 1804 without a package (or without facts), else 1805 with its verdict.
  virtual void RollbackUnavailable(std::optional<InstallerVerdict> verdict,
                                   const std::optional<InstallerFacts>& facts) = 0;
  virtual void InstallerExited(const AgentVersion& version, const InstallerResult& result,
                               std::chrono::duration<double> took) = 0;
  virtual void LogRunning(const AgentVersion& version, double seconds) = 0;
  virtual void LogNotRunning(const AgentVersion& version, double minutes) = 0;
  virtual void RollbackRejected(InstallerVerdict verdict, const InstallerFacts& facts) = 0;
  virtual void Finished(const UpdateResult& result) = 0;
  virtual void LogSuperseded(const AgentVersion& running) = 0;
  virtual void NotHandedTheLock() = 0;
  virtual void Broke(const std::exception_ptr& failure) = 0;
  virtual void NotRecorded(const std::exception_ptr& failure) = 0;
  virtual void LogJobStarted(const std::string& job) = 0;
  virtual void LogJobNotStarted(const std::string& job) = 0;
};

class UpdateRun {
 public:
  using Inspect = std::function<InstallerFacts(const PkgFile&)>;

  UpdateRun(UpdateFiles files, IPkgInstaller& installer, IDaemonStatus& status, IUpdateLog& log,
            IUpdateTime& time, UpdateTimings timings, InstallerPublisher publisher,
            Inspect inspect);

  // The whole run for `request`, from the `running` version. The package files are left as the
  // outcome says on every way out, also when a failure leaves here.
  UpdateResult Run(const UpdaterRequest& request, const AgentVersion& running);

 private:
  enum class Waited { Superseded, Healthy, HealthyAlternative, NotHealthy };
  struct Decided {
    UpdateResult result;
    pb::UpdateOutcome files = pb::UPDATE_OUTCOME_UNSPECIFIED;
  };

  Decided Update(const UpdaterRequest& request, const AgentVersion& running);
  InstallerResult Install(const PkgFile& package, const AgentVersion& version);
  Waited WaitFor(const AgentVersion& expected, const std::optional<AgentVersion>& alternative,
                 const UpdaterRequest& request, const AgentVersion& running,
                 const std::optional<HelperBaseline>& baseline);

  UpdateFiles files_;
  IPkgInstaller& installer_;
  IDaemonStatus& status_;
  IUpdateLog& log_;
  IUpdateTime& time_;
  UpdateTimings timings_;
  InstallerPublisher publisher_;
  Inspect inspect_;
};

}  // namespace trd::daemon::update
