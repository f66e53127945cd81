#include "daemon/update/daemon_uninstall.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/machine_credential.h"
#include "daemon/update/updater_copy.h"

extern char** environ;

namespace trd::daemon::update {

using host::interop::AccessDeniedException;
using host::interop::IoException;
using host::interop::ProcessStartException;
using Outcome = ipc::DaemonDirectoryRemovalOutcome;

namespace {

constexpr const char* kDirectory = "/var/db/com.qk.vrx.remote-desktop";

// Runs the program with the arguments and the verb's own standard streams; its exit code.
int RunAttached(const std::string& program, const std::vector<std::string>& arguments,
                const std::string& failure) {
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw IoException(failure);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw IoException(failure);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Minutes(std::chrono::milliseconds span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::minutes>(span).count());
}

}  // namespace

DaemonUninstall::Steps DaemonUninstall::Steps::ForThisMac(std::string install_directory) {
  Steps steps;
  steps.InstallDirectory = std::move(install_directory);
  steps.Logs = {"/var/log/com.qk.vrx.remote-desktop.daemon.log",
                "/var/log/com.qk.vrx.remote-desktop.daemon.1.log",
                "/var/log/com.qk.vrx.remote-desktop.agent.log",
                "/var/log/com.qk.vrx.remote-desktop.agent.1.log"};
  steps.RunUninstaller = &DaemonUninstall::RunScript;
  steps.HoldDaemon = [] { return ipc::DaemonDirectoryRemoval::HoldDaemon(kDirectory, 0); };
  steps.DeleteCredential = [] {
    remote::MachineCredentialKeychain("/Library/Keychains/System.keychain").Delete();
  };
  steps.RemoveDaemonDirectory = [] {
    return ipc::DaemonDirectoryRemoval::Remove(kDirectory, 0, std::chrono::system_clock::now());
  };
  steps.PkgInstallDirectory = kPkgInstallDirectory;
  steps.HoldUpdates = [] { return UpdateFolder::HoldUpdates(kDirectory); };
  steps.Pause = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  steps.BundleVersion = [](const std::string& bundle) { return UpdaterCopy::VersionOf(bundle); };
  steps.RunInstalled = &DaemonUninstall::RunInstalledUninstall;
  steps.Running = host::AgentVersion::Of();
  return steps;
}

DaemonUninstall::DaemonUninstall(Steps steps, host::logging::TextWriter& output,
                                 host::logging::TextWriter& error, bool follow_update,
                                 bool reset_grants)
    : steps_(std::move(steps)),
      output_(output),
      error_(error),
      follow_update_(follow_update),
      reset_grants_(reset_grants) {}

void DaemonUninstall::Out(const std::string& line) { output_.Write(line + "\n"); }
void DaemonUninstall::Err(const std::string& line) { error_.Write(line + "\n"); }

int DaemonUninstall::Run() {
  if (steps_.InstallDirectory != steps_.PkgInstallDirectory) {
    Err("This daemon isn't the pkg's install (" + steps_.InstallDirectory +
        "): nothing was removed. A development install is removed with "
        "tools/install-macos-dev.sh uninstall.");
    return 1;
  }
  const std::string script = steps_.InstallDirectory + "/Resources/uninstall.sh";
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    Err("Nothing was removed: the uninstaller is missing (" + script +
        "). Generate an install command in Tovan Network and run it, then run uninstall again.");
    return 1;
  }
  std::optional<UpdatesHold> update_hold;
  try {
    update_hold = WaitForUpdate();
  } catch (const IoException&) {
    Err("Nothing was removed: whether an update is running couldn't be checked. Restart the Mac, "
        "then run uninstall again.");
    return 1;
  }
  if (!update_hold) {
    Err("An update still runs after " + Minutes(steps_.UpdateWait) +
        " minutes: run uninstall again once it has ended. Nothing was removed.");
    return 1;
  }
  // The update hold lasts until this returns (or is handed over below).
  const std::string bundle = std::filesystem::path(steps_.InstallDirectory).parent_path().string();
  const std::string app = bundle.empty() ? steps_.InstallDirectory : bundle;
  const std::optional<host::AgentVersion> installed = steps_.BundleVersion(app);
  if (!installed) {
    Err("Nothing was removed: the installed version couldn't be read (" + app +
        "/Contents/Info.plist). Generate an install command in Tovan Network and run it, then "
        "run uninstall again.");
    return 1;
  }
  if (*installed == steps_.Running) return Remove(script);
  if (!follow_update_) {
    Err("Version " + installed->ToString() + " is installed, this is " + steps_.Running.ToString() +
        ": run uninstall" + (reset_grants_ ? " --reset-grants" : "") +
        " again, the installed version's. Nothing was removed.");
    return 1;
  }
  update_hold.reset();
  Out("Version " + installed->ToString() + " is installed, this is " + steps_.Running.ToString() +
      ": its own uninstall runs.");
  const std::string program = steps_.InstallDirectory + "/MacOS/TovanRemoteDesktop";
  try {
    return steps_.RunInstalled(program);
  } catch (const IoException&) {
  } catch (const ProcessStartException&) {
  }
  Err("Nothing was removed: the installed version's uninstall didn't start. Run \"" + program +
      "\" uninstall with sudo.");
  return 1;
}

std::optional<UpdatesHold> DaemonUninstall::WaitForUpdate() {
  std::chrono::milliseconds elapsed{0};
  for (;;) {
    std::optional<UpdatesHold> hold = steps_.HoldUpdates();
    if (hold) return hold;
    if (elapsed >= steps_.UpdateWait) return std::nullopt;
    if (elapsed.count() == 0) {
      Out("An update runs: waiting for it to end, at most " + Minutes(steps_.UpdateWait) +
          " minutes.");
    }
    steps_.Pause(steps_.UpdatePoll);
    elapsed += steps_.UpdatePoll;
  }
}

int DaemonUninstall::Remove(const std::string& script) {
  if (!RunPhase(script, "--stop")) {
    Err("Tovan Remote Desktop wasn't stopped, so nothing was removed. Restart the Mac, then run "
        "uninstall again.");
    return 1;
  }
  if (reset_grants_ && !RunPhase(script, "--reset-grants")) {
    Err("Its macOS permissions weren't all removed, though some may be. Nothing else was "
        "removed, and Tovan Remote Desktop stays stopped until uninstall runs again or the Mac "
        "restarts: run uninstall again, or without --reset-grants to remove it and keep the "
        "permissions that are left.");
    return 1;
  }
  std::optional<ipc::DaemonHold> daemon_hold;
  try {
    daemon_hold = steps_.HoldDaemon();
  } catch (const IoException&) {
    Err("Nothing was removed: whether Tovan Remote Desktop is still running couldn't be checked. "
        "Restart the Mac, then run uninstall again.");
    return 1;
  }
  if (!daemon_hold) {
    Err("Nothing was removed: another Tovan Remote Desktop is running, started by hand. Stop it, "
        "then run uninstall again.");
    return 1;
  }
  bool removed = false;
  {
    // Each runs whatever the others answered; the daemon hold ends after them.
    const bool credential = DeleteCredential();
    const bool directory = RemoveDaemonDirectory();
    const bool logs = RemoveLogs();
    removed = credential && directory && logs;
    daemon_hold.reset();
  }
  if (!removed) {
    Err("Tovan Remote Desktop is stopped, and its files are left in place. Restart the Mac, then "
        "run uninstall again.");
    return 1;
  }
  if (RunPhase(script, "--remove")) {
    Out("Tovan Remote Desktop was removed from this Mac.");
    if (reset_grants_) Out("Its macOS permissions were removed too.");
    return 0;
  }
  struct stat st {};
  if (::stat(script.c_str(), &st) == 0) {
    Err("Tovan Remote Desktop couldn't be removed in full. Run sudo \"" + script + "\" to finish.");
  } else {
    Err("The app's folder is gone, and the uninstaller with it. Remove what is left with sudo: "
        "/Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist, "
        "/Library/LaunchAgents/com.qk.vrx.remote-desktop.agent.plist, and the receipt (pkgutil "
        "--forget com.qk.vrx.remote-desktop).");
  }
  return 1;
}

bool DaemonUninstall::RunPhase(const std::string& script, const std::string& phase) {
  try {
    return steps_.RunUninstaller(script, phase) == 0;
  } catch (const IoException&) {
  } catch (const ProcessStartException&) {
  }
  Err("The uninstaller didn't start.");
  return false;
}

bool DaemonUninstall::DeleteCredential() {
  try {
    steps_.DeleteCredential();
  } catch (const remote::MachineCredentialStoreException&) {
    Err("Enrollment not removed.");
    return false;
  }
  Out("Enrollment removed.");
  return true;
}

bool DaemonUninstall::RemoveDaemonDirectory() {
  try {
    switch (steps_.RemoveDaemonDirectory()) {
      case Outcome::Absent:
      case Outcome::Removed:
        return true;
      case Outcome::StopBlockKept:
        Out("Kept the local Stop's block, which still holds, and the directory around it: a "
            "reinstall within it is declined until it ends.");
        return true;
      case Outcome::NotTheDaemons:
        break;
    }
    Err("/var/db/com.qk.vrx.remote-desktop, or a folder in it, isn't Tovan Remote Desktop's own: "
        "left as it is.");
    return false;
  } catch (const IoException&) {
  } catch (const AccessDeniedException&) {
  }
  Err("/var/db/com.qk.vrx.remote-desktop couldn't be removed in full.");
  return false;
}

bool DaemonUninstall::RemoveLogs() {
  bool all = true;
  for (const std::string& path : steps_.Logs) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      Err(path + " couldn't be removed.");
      all = false;
    }
  }
  return all;
}

int DaemonUninstall::RunScript(const std::string& script, const std::string& phase) {
  return RunAttached("/bin/bash", {script, phase}, "The uninstaller didn't start.");
}

int DaemonUninstall::RunInstalledUninstall(const std::string& program) {
  return RunAttached(program, {"uninstall"}, program + " didn't start.");
}

}  // namespace trd::daemon::update
