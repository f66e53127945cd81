#include "daemon/host/program.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/cli/daemon_command_line.h"
#include "daemon/host/cli/usage.h"
#include "daemon/host/daemon_directory.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"
#include "daemon/host/standard_error.h"

namespace trd::daemon::host {

namespace {

void WriteQuietly(logging::TextWriter& writer, std::string_view text) {
  try {
    writer.Write(text);
  } catch (...) {
  }
}

std::string StoppedLine(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return "The daemon stopped: " + interop::FailureTypeName(e) + ": " + e.what() + "\n";
  } catch (...) {
    return "The daemon stopped: unknown failure\n";
  }
}

asio::awaitable<int> DaemonMainAsync(const DaemonComposition& composition,
                                     const DaemonSettings& settings,
                                     const logging::LoggerFactory& loggers,
                                     logging::TextWriter& error,
                                     std::shared_ptr<SocketDirectory> directory) {
  auto executor = co_await asio::this_coro::executor;
  auto host = std::make_unique<ServiceHost>(executor, loggers.CreateLogger(ServiceHost::kCategory));
  std::shared_ptr<void> singletons;
  std::optional<asio::signal_set> signals;
  std::exception_ptr escaped;
  try {
    HostContext context{executor, loggers, directory, settings.content_root, *host};
    singletons = composition(context);
    // From here until the host is gone the three signals only ask the host to stop.
    signals.emplace(executor, SIGINT, SIGQUIT, SIGTERM);
    signals->async_wait([stop = host->StopRequester()](const boost::system::error_code& ec, int) {
      if (!ec) stop();
    });
    co_await host->StartAsync();
    co_await host->WaitForStopRequestAsync();
    co_await host->StopAsync(settings.stop_limit);
  } catch (...) {
    escaped = std::current_exception();
  }
  int code = 0;
  if (escaped) {
    WriteQuietly(error, StoppedLine(escaped));
    code = 1;
  } else {
    code = HostExit::Code(host->Parts());
  }
  // Release: the host (cancelling what was started and never stopped), then the singletons in
  // the reverse order of their creation. Default signal actions apply again afterwards.
  host.reset();
  singletons.reset();
  signals.reset();
  co_return code;
}

}  // namespace

int RunDaemon(const DaemonComposition& composition, const DaemonSettings& settings) {
  auto writer = std::make_shared<StandardErrorWriter>(settings.error_fd);
  auto directory =
      DaemonDirectory::Open(*writer, settings.directory_path, settings.directory_owner);
  if (directory == nullptr) return 1;

  logging::LoggerFactory loggers(std::make_shared<logging::LineSink>(writer, std::nullopt));
  asio::io_context io;
  std::promise<int> done;
  std::future<int> result = done.get_future();
  asio::co_spawn(io,
                 DaemonMainAsync(composition, settings, loggers, *writer, directory->Directory()),
                 [&done](std::exception_ptr e, int code) {
                   if (e) {
                     done.set_exception(e);
                   } else {
                     done.set_value(code);
                   }
                 });
  std::vector<std::thread> workers;
  int threads = settings.worker_threads > 0 ? settings.worker_threads : 1;
  for (int i = 0; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  int code = 1;
  try {
    code = result.get();
  } catch (...) {
    WriteQuietly(*writer, StoppedLine(std::current_exception()));
  }
  // Operations abandoned by a stop that ran out of time are not waited for.
  io.stop();
  for (auto& t : workers) t.join();
  directory.reset();
  return code;
}

namespace {

// Descriptors 0 to 2 that the process was started without are opened on /dev/null, so that
// no file the daemon opens later (its directory, its lock) takes their numbers and receives
// what is written to standard error.
void OpenMissingStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int opened = ::open("/dev/null", O_RDWR);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}

}  // namespace

int ProgramMain(std::span<const std::string> args, const DaemonComposition& composition,
                const VerbRunner& verbs, std::string content_root) {
  OpenMissingStandardDescriptors();
  cli::ParseResult parsed = cli::DaemonCommandLine::Parse(args);
  if (parsed.command != cli::ParsedCommand::RunDaemon) return verbs(parsed);
  if (::geteuid() != 0) {
    StandardErrorWriter error;
    WriteQuietly(error, std::string("Run this with sudo.\n") + std::string(cli::kUsageText));
    return 4;
  }
  DaemonSettings settings;
  settings.content_root = std::move(content_root);
  return RunDaemon(composition, settings);
}

}  // namespace trd::daemon::host
