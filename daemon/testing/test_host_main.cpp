// Test code only: the daemon's own composition with the test signalling part in the place of
// the part that accepts remote sessions. Runs as the daemon does (no arguments); the socket of
// the test signalling is named by TRD_TEST_SIGNALING. ICE gathers on loopback, where the
// system tests run their viewer.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/leak_check.h"
#include "daemon/composition.h"
#include "daemon/host/cli/verb_dispatcher.h"
#include "daemon/host/program.h"
#include "daemon/testing/test_signaling.h"
#include "platform/process/process_readings.h"

int main(int argc, char** argv) {
  using namespace trd::daemon;
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string content_root =
      std::filesystem::path(
          trd::platform::process::ProcessReadings::SelfExecutable().value_or(std::string()))
          .parent_path()
          .string();
  const char* socket = std::getenv(testing::TestSignalingService::kSocketVariable);
  const std::string socket_path =
      socket != nullptr ? socket : testing::TestSignalingService::kDefaultSocket;
  auto compose = [socket_path](host::HostContext& context) {
    CompositionOptions options;
    options.rtc.LocalAddresses = {"127.0.0.1"};
    options.add_remote_sessions = [socket_path](host::HostContext& c,
                                                const RemoteSessionParts& parts) {
      c.host.Add(std::make_shared<testing::TestSignalingService>(c.executor, parts, socket_path));
    };
    return ComposeDaemonWith(context, options);
  };
  // Verbs go to the command line's dispatcher, without the other subsystems' verbs.
  const host::cli::ExternalVerbs verbs;
  int code = host::ProgramMain(
      args, compose,
      [&verbs](const host::cli::ParseResult& parsed) {
        return host::cli::VerbDispatcher::Run(parsed, verbs);
      },
      content_root);
  trd::base::CheckLeaksBeforeExit();
  std::fflush(nullptr);
  ::_exit(code);
}
