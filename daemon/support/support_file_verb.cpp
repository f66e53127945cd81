#include "daemon/support/support_file_verb.h"

#include <signal.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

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
