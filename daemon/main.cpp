// The root daemon and command-line tool `TovanRemoteDesktop`.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/composition.h"
#include "daemon/host/cli/verb_dispatcher.h"
#include "daemon/host/program.h"
#include "platform/process/process_readings.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string content_root =
      std::filesystem::path(
          trd::platform::process::ProcessReadings::SelfExecutable().value_or(std::string()))
          .parent_path()
          .string();
  // The verbs of the other subsystems join the command line here.
  const trd::daemon::host::cli::ExternalVerbs verbs;
  int code = trd::daemon::host::ProgramMain(
      args, trd::daemon::ComposeDaemon,
      [&verbs](const trd::daemon::host::cli::ParseResult& parsed) {
        return trd::daemon::host::cli::VerbDispatcher::Run(parsed, verbs);
      },
      content_root);
  // The one exit path: flush, then leave without running destructors of what a stop that ran
  // out of time left behind.
  std::fflush(nullptr);
  ::_exit(code);
}
