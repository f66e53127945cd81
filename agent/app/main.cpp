// TovanRemoteDesktopHelper: the agent of a console session. The command line
// alone picks the mode.
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/app/composition.h"
#include "agent/app/login_window.h"
#include "agent/app/process_exit.h"
#include "agent/app/self_check.h"
#include "agent/app/user_session.h"
#include "agent/capture/fresh_grants.h"
#include "agent/shared/helper_log.h"

namespace {

using trd::agent::app::HelperMode;
using trd::agent::app::ProcessExit;

// The main thread serves nothing of its own: the parts run on their queues.
[[noreturn]] void RunForever() {
  for (;;) pause();
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  trd::agent::app::TerminationSignal::BlockInEveryThread();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto mode = trd::agent::app::Arguments::mode(arguments);
  if (!mode) {
    trd::agent::shared::HelperLog::standardError().error(
        "Helper", fmt::format("Arguments refused: {} given.", arguments.size()));
    ProcessExit::exit(2);
  }
  switch (*mode) {
    case HelperMode::userSession:
      trd::agent::app::runUserSession();
      RunForever();
    case HelperMode::loginWindow:
      trd::agent::app::runLoginWindow();
      RunForever();
    case HelperMode::selfCheck:
      trd::agent::app::runSelfCheck();
      RunForever();
    case HelperMode::grantsCheck:
    case HelperMode::screenRecordingCheck:
      trd::agent::capture::FreshGrants::writeCheck(*mode == HelperMode::grantsCheck);
      ProcessExit::exit(0);
  }
  return 0;
}
