// The entry point of `TovanRemoteDesktop`: with no arguments the root daemon, with arguments
// one command-line verb.
//
// The daemon path: root check (else "Run this with sudo." and the usage text, exit 4), the
// standard-error writer, the directory and its lock (exit 1 on failure), the composition of
// the host, start, run until a stop request (SIGINT, SIGQUIT, SIGTERM or a failed part), stop
// in reverse order within 30 s, release, and the exit code: 0 after a clean stop, 1 when a
// part failed to start or stop ("The daemon stopped: <type>: <message>") or a background
// operation failed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "daemon/host/cli/daemon_command_line.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/service_host.h"
#include "daemon/host/socket_directory.h"

namespace trd::daemon::host {

// What the composition is given.
struct HostContext {
  asio::any_io_executor executor;
  const logging::LoggerFactory& loggers;
  std::shared_ptr<SocketDirectory> directory;  // the `SocketDirectory` singleton
  std::string content_root;                    // the folder of the executable
  ServiceHost& host;
};

// Builds the singletons in their order and adds the long-running parts to `context.host` in
// start order. The returned object owns the singletons; it is destroyed right after the host,
// so what it holds is released in the reverse order of creation.
using DaemonComposition = std::function<std::shared_ptr<void>(HostContext& context)>;

struct DaemonSettings {
  std::string directory_path = std::string(SocketDirectory::kDefaultPath);
  uint32_t directory_owner = 0;
  int error_fd = 2;
  int worker_threads = 4;
  std::string content_root;
  // The host's stop limit; the daemon's is 30 s.
  std::chrono::steady_clock::duration stop_limit = ServiceHost::kStopLimit;
};

// The daemon path after the root check. Returns the exit code.
int RunDaemon(const DaemonComposition& composition, const DaemonSettings& settings = {});

// Runs one command-line verb (every parse result but RunDaemon, Usage included) and answers the
// exit code: the command line's dispatcher.
using VerbRunner = std::function<int(const cli::ParseResult&)>;

// The process's entry: mode choice, root check, verbs. Returns the exit code.
int ProgramMain(std::span<const std::string> args, const DaemonComposition& composition,
                const VerbRunner& verbs, std::string content_root = {});

}  // namespace trd::daemon::host
