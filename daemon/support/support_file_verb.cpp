#include "daemon/support/support_file_verb.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "daemon/host/cli/control_wait.h"
#include "daemon/host/cli/status_report.h"
#include "daemon/host/daemon_directory.h"
#include "daemon/support/support_tools.h"

namespace trd::daemon::support {

namespace asio = boost::asio;

namespace {

constexpr char kUsersFolder[] = "/Users";

}  // namespace

SupportFileVerb::StatusSource SupportFileVerb::StatusOf(host::cli::DaemonCommands& commands) {
  return [&commands](base::CancellationToken cancel) -> asio::awaitable<StatusText> {
    // The control calls run on the command line's own loop; this waits for them.
    host::cli::VerbResult result = commands.QueryStatus(std::move(cancel));
    co_return StatusText{std::move(result.Text), result.Code};
  };
}

SupportFileVerb::StatusSource SupportFileVerb::OwnStatus() {
  return [](base::CancellationToken cancel) -> asio::awaitable<StatusText> {
    using ipc::SocketControlRequests;
    ipc::SocketControlClient client;
    SocketControlRequests::Request<host::cli::VerbResult> request =
        [](ipc::SocketControlClient& c, ipc::SocketControlClient::Duration timeout,
           base::CancellationToken token) -> asio::awaitable<host::cli::VerbResult> {
      co_return host::cli::StatusReport::Describe(co_await c.RequestStatusAsync(timeout, token),
                                                  host::cli::AllStatusReportLines);
    };
    std::optional<SocketControlRequests::Outcome<host::cli::VerbResult>> outcome =
        co_await SocketControlRequests::TryOnceAsync<host::cli::VerbResult>(
            client, std::move(request), "status", std::move(cancel));
    if (!outcome) {
      co_return StatusText{std::string(host::cli::ControlWait::kNotRunningText),
                           host::cli::CliExit::kNotRunning};
    }
    if (auto* failure = std::get_if<ipc::ControlFailure>(&*outcome)) {
      co_return StatusText{failure->Text, failure->Code};
    }
    host::cli::VerbResult result = std::get<host::cli::VerbResult>(std::move(*outcome));
    co_return StatusText{std::move(result.Text), result.Code};
  };
}

std::shared_ptr<SupportSources> SupportFileVerb::Sources(const std::string& executable_folder,
                                                         std::optional<SupportInvoker> invoker,
                                                         StatusSource status) {
  const host::InstallLayout layout = host::InstallLayout::Of(executable_folder);
  auto sources = std::make_shared<SupportSources>();
  sources->IsRoot = ::geteuid() == 0;
  sources->CrashFolders = SupportSystem::CrashFolders(invoker, kUsersFolder);
  sources->Invoker = std::move(invoker);
  sources->Summary = [](UtcTime collected) { return SupportSystem::Summary(collected); };
  sources->Status = std::move(status);
  sources->Logs = SupportSystem::LogFiles();
  sources->UnifiedLog = [install = layout.install_directory](base::CancellationToken cancel) {
    return SupportSystem::UnifiedLogAsync(install, std::move(cancel));
  };
  sources->Masking = [](base::CancellationToken cancel) {
    return SupportSystem::MaskingAsync(std::move(cancel));
  };
  sources->NewBox = []() -> std::unique_ptr<ISealedBox> {
    return std::make_unique<SealedBox>(MakerPublicKey());
  };
  sources->Clock = [] { return std::chrono::system_clock::now(); };
  return sources;
}

int SupportFileVerb::Run(const std::optional<std::string>& folder,
                         host::logging::TextWriter& output, host::logging::TextWriter& error,
                         base::CancellationToken cancel, const std::string& executable_folder,
                         StatusSource status) {
  SodiumLibrary::LoadOnlyFromTheInstall(
      host::InstallLayout::Of(executable_folder).library_directory);
  asio::io_context io;
  base::CancellationSource linked = base::CancellationSource::CreateLinked({cancel});
  // Control-C and SIGTERM end the verb as its time limit does: through the cancellation.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&linked](const boost::system::error_code& ec, int) {
    if (!ec) linked.Cancel();
  });
  const std::shared_ptr<SupportSources> sources =
      Sources(executable_folder, SupportSystem::Invoker(), std::move(status));
  int code = 1;
  std::exception_ptr failure;
  asio::co_spawn(io, SupportFileCommand::RunAsync(folder, sources, output, error, linked.Token()),
                 [&](std::exception_ptr e, int result) {
                   failure = e;
                   code = result;
                   signals.cancel();
                   io.stop();
                 });
  // A second thread serves the tools' outputs while the collection reads files on the first.
  std::thread helper([&io] { io.run(); });
  io.run();
  helper.join();
  signals.clear();  // the default actions come back
  base::CancellationSource::DrainTimer();
  if (failure) std::rethrow_exception(failure);
  return code;
}

asio::awaitable<std::optional<SupportFileMade>> SupportFileVerb::MakeForIndicatorAsync(
    SupportFileCommand::Failed failed, base::CancellationToken cancel,
    std::string executable_folder, StatusSource status) {
  const std::shared_ptr<SupportSources> sources =
      Sources(executable_folder, std::nullopt, std::move(status));
  co_return co_await SupportFileCommand::MakeAsync(sources, std::move(failed), std::move(cancel));
}

}  // namespace trd::daemon::support
