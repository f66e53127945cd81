#include "daemon/update/self_uninstall.h"

#include <sys/wait.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/host/interop/failure.h"
#include "daemon/update/daemon_uninstall.h"
#include "daemon/update/detached_process.h"
#include "platform/process/process_handle.h"

namespace trd::daemon::update {

namespace asio = boost::asio;

namespace {

// Ends once the started process has ended, and reaps it.
asio::awaitable<void> EndOfAsync(pid_t pid, platform::process::ProcessHandle process) {
  if (process.Valid()) {
    // The process descriptor turns readable once the process has ended.
    asio::posix::stream_descriptor ending(co_await asio::this_coro::executor, process.Release());
    co_await ending.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::as_tuple(asio::use_awaitable));
  }
  int status = 0;
  ::waitpid(pid, &status, WNOHANG);
}

}  // namespace

SelfUninstall::SelfUninstall(std::string install_directory, std::string flag, Start start)
    : install_directory_(std::move(install_directory)),
      flag_(std::move(flag)),
      start_(std::move(start)) {}

SelfUninstall::Start SelfUninstall::DefaultStart() {
  return [](const std::vector<std::string>& command_line, const std::string& output) {
    return DetachedProcess::Start(command_line, output);
  };
}

std::vector<std::string> SelfUninstall::Arguments() const { return {"uninstall", flag_}; }

std::pair<std::string, pid_t> SelfUninstall::Started() const {
  if (install_directory_ != DaemonUninstall::kPkgInstallDirectory) {
    throw host::interop::IoException("This daemon isn't the pkg's install.");
  }
  std::vector<std::string> command_line = {install_directory_ + "/MacOS/TovanRemoteDesktop"};
  for (std::string& argument : Arguments()) command_line.push_back(std::move(argument));
  return {kOutput, start_(command_line, kOutput)};
}

SelfUninstall::Begun SelfUninstall::Begin(const asio::any_io_executor& executor) const {
  auto [output, pid] = Started();
  platform::process::ProcessHandle process = platform::process::ProcessHandle::Open(pid);
  return {output, pid, base::StartTask(executor, EndOfAsync(pid, std::move(process)))};
}

asio::awaitable<host::ISelfUninstall::Running> SelfUninstall::StartAsync() {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  Begun begun = Begin(executor);
  Running running{std::move(begun.Output), std::move(begun.Ended)};
  co_return running;
}

}  // namespace trd::daemon::update
