// The two front ends of the support file over the running install: the command line's
// "support-file [folder]" (its frame: Control-C and SIGTERM cancel it like its time limit
// does, the sources of the account that ran it through sudo) and the indicator menu's request
// inside the daemon (the same sources without an account).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/host/cli/daemon_commands.h"
#include "daemon/host/logging/logger.h"
#include "daemon/support/support_file_command.h"

namespace trd::daemon::support {

struct SupportFileVerb {
  // The running daemon's status over its control socket, as the status verb describes it.
  using StatusSource = std::function<boost::asio::awaitable<StatusText>(base::CancellationToken)>;

  // The running daemon's status report, as the status verb gets it through the command
  // line's control calls.
  static StatusSource StatusOf(host::cli::DaemonCommands& commands);
  // The same report inside the daemon: one request to its own control socket, without
  // blocking the daemon's threads.
  static StatusSource OwnStatus();

  // The sources of one support file of this install (`executable_folder` holds the running
  // program), for the account that ran the verb through sudo or for none.
  static std::shared_ptr<SupportSources> Sources(const std::string& executable_folder,
                                                 std::optional<SupportInvoker> invoker,
                                                 StatusSource status);

  // The verb: binds libsodium to the install's copy, builds the sources with the sudo account,
  // and runs the core on an event loop of its own until it ends; SIGINT and SIGTERM only
  // cancel it. Gives the exit code.
  static int Run(const std::optional<std::string>& folder, host::logging::TextWriter& output,
                 host::logging::TextWriter& error, base::CancellationToken cancel,
                 const std::string& executable_folder, StatusSource status);

  // The indicator's request, inside the daemon (libsodium bound by the daemon at start).
  static boost::asio::awaitable<std::optional<SupportFileMade>> MakeForIndicatorAsync(
      SupportFileCommand::Failed failed, base::CancellationToken cancel,
      std::string executable_folder, StatusSource status);
};

}  // namespace trd::daemon::support
