// The "uninstall [--follow-update | --reset-grants]" verb: removes the installed system (the
// enrollment, the daemon directory, the logs, and through the bundle's uninstall script the
// jobs, the permissions when asked, the app folder, the job files and the receipt), only from
// the package's install, once no update runs, and only when the running program is the
// installed version ("--follow-update" hands over to the installed version's own).
//
// Every operation and setting is a member of `Steps`, so that each can be replaced.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "daemon/host/agent_version.h"
#include "daemon/host/logging/logger.h"
#include "daemon/ipc/daemon_directory_removal.h"
#include "daemon/update/update_folder.h"

namespace trd::daemon::update {

class DaemonUninstall {
 public:
  struct Steps {
    std::string InstallDirectory;
    std::vector<std::string> Logs;
    std::function<int(const std::string& script, const std::string& phase)> RunUninstaller;
    std::function<std::optional<ipc::DaemonHold>()> HoldDaemon;
    std::function<void()> DeleteCredential;  // a MachineCredentialStoreException when it fails
    std::function<ipc::DaemonDirectoryRemovalOutcome()> RemoveDaemonDirectory;
    std::string PkgInstallDirectory;
    std::function<std::optional<UpdatesHold>()> HoldUpdates;
    std::chrono::milliseconds UpdateWait = std::chrono::minutes(65);
    std::chrono::milliseconds UpdatePoll = std::chrono::seconds(5);
    std::function<void(std::chrono::milliseconds)> Pause;
    std::function<std::optional<host::AgentVersion>(const std::string& bundle)> BundleVersion;
    std::function<int(const std::string& program)> RunInstalled;
    host::AgentVersion Running;

    // The steps of this machine, for the running program's install directory.
    static Steps ForThisMac(std::string install_directory);
  };

  static constexpr const char* kPkgInstallDirectory =
      "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote "
      "Desktop.app/Contents";

  DaemonUninstall(Steps steps, host::logging::TextWriter& output, host::logging::TextWriter& error,
                  bool follow_update, bool reset_grants);

  // 0 when everything was removed, else 1. Blocks the calling thread (it sleeps while it waits
  // for an update to end).
  int Run();

  // "/bin/bash" with the script and the phase, the verb's standard streams, no time limit.
  static int RunScript(const std::string& script, const std::string& phase);
  // The program with the one argument "uninstall".
  static int RunInstalledUninstall(const std::string& program);

 private:
  std::optional<UpdatesHold> WaitForUpdate();
  int Remove(const std::string& script);
  bool RunPhase(const std::string& script, const std::string& phase);
  bool DeleteCredential();
  bool RemoveDaemonDirectory();
  bool RemoveLogs();
  void Out(const std::string& line);
  void Err(const std::string& line);

  Steps steps_;
  host::logging::TextWriter& output_;
  host::logging::TextWriter& error_;
  bool follow_update_;
  bool reset_grants_;
};

}  // namespace trd::daemon::update
