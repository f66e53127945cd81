// The command line's dispatcher: runs the one verb the command line names and answers the exit
// code the process leaves with.
//
// The verbs that live with other subsystems ("update", "support-file", "uninstall", and the
// keeping of the installer behind "keep-installer") are given to it by the program as
// `ExternalVerbs`; each gets the dispatcher's `VerbContext`, with the
// two text writers and the daemon-bound commands (`DaemonCommands::Run` for a control call of
// its own, `QueryStatus` for the status report). One that isn't given says so and exits 1.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/cancellation.h"
#include "daemon/host/cli/daemon_command_line.h"
#include "daemon/host/cli/daemon_commands.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/socket_directory.h"

namespace trd::daemon::host::cli {

struct VerbContext {
  TextWriter& output;
  TextWriter& error;
  DaemonCommands& commands;
};

struct ExternalVerbs {
  // Keeps the package, in the daemon directory (opened for root), as the installed version's
  // for an update to roll back to; an IoException or ArgumentException says why it wasn't.
  std::function<void(std::shared_ptr<SocketDirectory>, const std::string& package_path)>
      KeepInstalled;
  // "update --version <version> --sha256 <hash>"; checks root itself.
  std::function<int(VerbContext&, const UpdaterRequest&)> Update;
  // "support-file [folder]", with a cancellation that fires 300 s after the verb started;
  // checks root itself.
  std::function<int(VerbContext&, const std::optional<std::string>& folder,
                    base::CancellationToken)>
      SupportFile;
  // The three "uninstall" forms, entered only as root.
  std::function<int(VerbContext&, bool follow_update, bool reset_grants)> Uninstall;
};

struct VerbDispatcher {
  static constexpr std::chrono::seconds kSupportFileLimit{300};

  // One verb (never `RunDaemon`) with the system's environment.
  static int Run(const ParseResult& parsed, const ExternalVerbs& verbs);
  static int Run(const ParseResult& parsed, const ExternalVerbs& verbs, VerbContext& context,
                 const std::function<bool()>& is_root);
  // "keep-installer <pkg>": root only; opens the daemon directory (making it the daemon's own,
  // as the daemon does at start) and keeps the package with `keep`.
  static int KeepInstaller(
      const std::string& package_path, const ExternalVerbs& verbs, VerbContext& context,
      const std::function<bool()>& is_root,
      const std::string& directory_path = std::string(SocketDirectory::kDefaultPath));
};

}  // namespace trd::daemon::host::cli
