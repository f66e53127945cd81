#include "platform/process/tool_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/task.h"

extern char** environ;

namespace trd::platform::process {

namespace asio = boost::asio;
using Descriptor = RunningTool::Descriptor;

namespace {

struct Pipe {
  base::UniqueDescriptor read;
  base::UniqueDescriptor write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = base::UniqueDescriptor(fds[0]);
    write = base::UniqueDescriptor(fds[1]);
    return true;
  }
};

asio::awaitable<void> WaitEnded(const base::Task<void>& task) {
  auto [ec] = co_await task.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

}  // namespace

RunningTool::RunningTool(const asio::any_io_executor& executor, StartedTool tool)
    : tool_(std::move(tool)),
      output_(std::make_shared<Descriptor>(executor, tool_.Output.Release())),
      errors_(std::make_shared<Descriptor>(executor, tool_.Errors.Release())),
      exit_(executor) {
  if (tool_.Process.Valid()) exit_.assign(::fcntl(tool_.Process.Get(), F_DUPFD_CLOEXEC, 0));
}

RunningTool::~RunningTool() {
  if (!reaped_) {
    Kill();
    int status = 0;
    while (::waitpid(tool_.Pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

bool RunningTool::Kill() const {
  if (tool_.Process.Valid()) return tool_.Process.Kill() == 0;
  return tool_.Pid > 0 && ::kill(tool_.Pid, SIGKILL) == 0;
}

asio::awaitable<bool> RunningTool::WaitForEndAsync(base::CancellationToken cancel) {
  if (!exit_.is_open()) {
    // Without a process descriptor the end is polled; the tool stays unreaped.
    while (true) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(tool_.Pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
          info.si_pid != 0) {
        co_return true;
      }
      auto [ec] = co_await base::DelayAsync(std::chrono::milliseconds(20), cancel,
                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
  }
  auto [ec] = co_await exit_.async_wait(
      Descriptor::wait_read, base::WithCancellation(cancel, asio::as_tuple(asio::use_awaitable)));
  co_return !ec;
}

ToolEnd RunningTool::Reap() {
  int status = 0;
  pid_t rc;
  while ((rc = ::waitpid(tool_.Pid, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ToolEnd end;
  if (rc < 0) return end;
  if (WIFEXITED(status)) end.ExitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) end.Signal = WTERMSIG(status);
  return end;
}

asio::awaitable<void> ToolProcess::ReadAllAsync(std::shared_ptr<Descriptor> pipe,
                                                std::shared_ptr<std::string> text,
                                                base::CancellationToken cancel) {
  std::vector<char> buffer(16384);
  while (true) {
    auto [ec, n] = co_await pipe->async_read_some(
        asio::buffer(buffer), base::WithCancellation(cancel, asio::as_tuple(asio::use_awaitable)));
    text->append(buffer.data(), n);
    if (ec == asio::error::eof) co_return;
    if (ec == asio::error::operation_aborted || base::IsCancellation(ec)) co_return;
    if (ec) throw boost::system::system_error(ec);
  }
}

std::optional<StartedTool> ToolProcess::Start(const std::string& path,
                                              const std::vector<std::string>& arguments,
                                              const ToolStart& how) {
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  if (const int rc = ::posix_spawn_file_actions_init(&actions); rc != 0) {
    errno = rc;
    return std::nullopt;
  }
  if (const int rc = ::posix_spawnattr_init(&attributes); rc != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    errno = rc;
    return std::nullopt;
  }
  ::posix_spawn_file_actions_adddup2(&actions, in.read.Get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.Get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.Get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!how.Directory.empty()) {
    ::posix_spawn_file_actions_addchdir_np(&actions, how.Directory.c_str());
  }
  if (how.OwnGroup) {
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    ::posix_spawnattr_setpgroup(&attributes, 0);
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0 || pid <= 0) {
    errno = rc != 0 ? rc : ECHILD;
    return std::nullopt;
  }
  // This side's ends of the tool's go here: its input ends at once, its outputs end with it.
  StartedTool started;
  started.Pid = pid;
  started.Process = ProcessHandle::Open(pid);
  started.Output = std::move(out.read);
  started.Errors = std::move(err.read);
  return started;
}

asio::awaitable<ToolRun> ToolProcess::RunAsync(std::string path, std::vector<std::string> arguments,
                                               std::chrono::steady_clock::duration limit,
                                               base::CancellationToken cancel) {
  std::optional<StartedTool> started = Start(path, arguments);
  if (!started) co_return ToolRun{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  RunningTool running(executor, std::move(*started));
  auto output = std::make_shared<std::string>();
  auto errors = std::make_shared<std::string>();
  base::CancellationSource reads = base::CancellationSource::CreateLinked({cancel});
  const base::Task<void> reading_output =
      base::StartTask(executor, ReadAllAsync(running.Output(), output, reads.Token()));
  const base::Task<void> reading_errors =
      base::StartTask(executor, ReadAllAsync(running.Errors(), errors, reads.Token()));

  bool ended;
  {
    base::CancellationSource limited = base::CancellationSource::CreateLinked(cancel, limit);
    ended = co_await running.WaitForEndAsync(limited.Token());
  }
  if (!ended) {
    running.Kill();
    co_await running.WaitForEndAsync({});
    running.Reap();
    reads.Cancel();
    co_await WaitEnded(reading_output);
    co_await WaitEnded(reading_errors);
    cancel.ThrowIfCancellationRequested();
    co_return ToolRun{};  // what it printed before it was stopped is dropped
  }
  ToolRun run;
  run.End = running.Reap();
  reads.CancelAfter(kOutputEndLimit);
  co_await WaitEnded(reading_output);
  co_await WaitEnded(reading_errors);
  cancel.ThrowIfCancellationRequested();
  reading_output.Result();
  reading_errors.Result();
  run.Output = std::move(*output);
  run.Errors = std::move(*errors);
  co_return run;
}

ToolRun ToolProcess::Run(const std::string& path, const std::vector<std::string>& arguments,
                         std::chrono::steady_clock::duration limit) {
  ToolRun result;
  {
    asio::io_context io;
    std::string tool = path;
    std::vector<std::string> words = arguments;
    base::CancellationToken none;
    asio::co_spawn(io, RunAsync(std::move(tool), std::move(words), limit, std::move(none)),
                   [&result](std::exception_ptr error, ToolRun run) {
                     if (!error) result = std::move(run);
                   });
    io.run();
    // A timed cancellation that fired at the very end may still be posting to this loop.
    base::CancellationSource::DrainTimer();
  }
  return result;
}

}  // namespace trd::platform::process
