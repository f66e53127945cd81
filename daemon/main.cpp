// The root daemon and command-line tool `TovanRemoteDesktop`.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/leak_check.h"
#include "daemon/composition.h"
#include "daemon/host/cli/verb_dispatcher.h"
#include "daemon/host/program.h"
#include "daemon/support/support_file_verb.h"
#include "daemon/update/daemon_uninstall.h"
#include "daemon/update/daemon_update.h"
#include "daemon/update/update_folder.h"
#include "platform/process/process_readings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string content_root =
      std::filesystem::path(
          trd::platform::process::ProcessReadings::SelfExecutable().value_or(std::string()))
          .parent_path()
          .string();
  // The verbs of the other subsystems join the command line here.
  namespace cli = trd::daemon::host::cli;
  namespace update = trd::daemon::update;
  cli::ExternalVerbs verbs;
  verbs.KeepInstalled = [](std::shared_ptr<trd::daemon::host::SocketDirectory> directory,
                           const std::string& package_path) {
    update::UpdateFolder(std::move(directory), update::UpdateFolder::kMaxPackageBytes)
        .KeepInstalled(package_path);
  };
  verbs.Update = [](cli::VerbContext& context, const cli::UpdaterRequest& request) {
    update::DaemonUpdate::Parts parts = update::DaemonUpdate::Parts::ForThisMac();
#ifdef TRD_UPDATE_HEALTH_WAIT_SECONDS
    // A test build's shorter wait for a new version's health: the whole update's rollback test
    // waits for it to run out. Every other build waits as long as the product does.
    parts.timings.RunningWithin = std::chrono::seconds(TRD_UPDATE_HEALTH_WAIT_SECONDS);
#endif
    return update::DaemonUpdate::Run(request, context.output, context.error, ::geteuid() == 0,
                                     trd::platform::process::ProcessReadings::SelfExecutable(),
                                     parts);
  };
  // The install directory is the bundle's Contents folder, the one above the program's.
  const std::string install_directory = std::filesystem::path(content_root).parent_path().string();
  verbs.Uninstall = [&install_directory](cli::VerbContext& context, bool follow_update,
                                         bool reset_grants) {
    return update::DaemonUninstall(update::DaemonUninstall::Steps::ForThisMac(install_directory),
                                   context.output, context.error, follow_update, reset_grants)
        .Run();
  };
  verbs.SupportFile = [content_root](cli::VerbContext& context,
                                     const std::optional<std::string>& folder,
                                     trd::base::CancellationToken cancel) {
    return trd::daemon::support::SupportFileVerb::Run(
        folder, context.output, context.error, std::move(cancel), content_root,
        trd::daemon::support::SupportFileVerb::StatusOf(context.commands));
  };
  int code = trd::daemon::host::ProgramMain(
      args, trd::daemon::ComposeDaemon,
      [&verbs](const trd::daemon::host::cli::ParseResult& parsed) {
        return trd::daemon::host::cli::VerbDispatcher::Run(parsed, verbs);
      },
      content_root);
  // The one exit path: flush, then leave without running destructors of what a stop that ran
  // out of time left behind.
  trd::base::CheckLeaksBeforeExit();
  std::fflush(nullptr);
  ::_exit(code);
}
