#include "daemon/support/support_tools.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/task.h"
#include "daemon/host/child_logs.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/socket_directory.h"
#include "daemon/host/standard_error.h"
#include "ipc/utf.h"

#ifndef TRD_SCUTIL_PATH
#error "TRD_SCUTIL_PATH is set by the build"
#endif

extern char** environ;

namespace trd::daemon::support {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;

namespace {

constexpr std::string_view kAgentLog = "/var/log/com.qk.vrx.remote-desktop.agent.log";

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

std::string Trim(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\f\v";
  const size_t begin = text.find_first_not_of(kWhite);
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(kWhite);
  return std::string(text.substr(begin, end - begin + 1));
}

std::string Readable(std::string_view bytes) { return ipc::ToUtf8(ipc::ToUtf16(bytes)); }

// Throws the cancellation error for an aborted read, the read's error for any other.
void ThrowReadFailure(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted || base::IsCancellation(ec)) base::ThrowCancelled();
  throw boost::system::system_error(ec);
}

// One pipe read to its end.
asio::awaitable<std::string> ReadAllAsync(std::shared_ptr<Descriptor> pipe,
                                          base::CancellationToken cancel) {
  std::string text;
  std::vector<char> buffer(16384);
  while (true) {
    auto [ec, n] = co_await pipe->async_read_some(
        asio::buffer(buffer), base::WithCancellation(cancel, asio::as_tuple(asio::use_awaitable)));
    text.append(buffer.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) ThrowReadFailure(ec);
  }
  co_return text;
}

// The tool while it runs: its pipes and its process descriptor on the coroutine's executor.
class RunningTool {
 public:
  RunningTool(const asio::any_io_executor& executor, StartedTool tool)
      : tool_(std::move(tool)),
        output_(std::make_shared<Descriptor>(executor, tool_.Output.Release())),
        errors_(std::make_shared<Descriptor>(executor, tool_.Errors.Release())),
        exit_(executor) {
    if (tool_.Process.Valid()) exit_.assign(::dup(tool_.Process.Get()));
  }
  ~RunningTool() {
    // A tool is never left behind: killed and reaped whatever ended the run.
    if (!reaped_) {
      SupportSystem::Kill(tool_);
      int status = 0;
      while (::waitpid(tool_.Pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  const StartedTool& Tool() const { return tool_; }
  const std::shared_ptr<Descriptor>& Output() const { return output_; }
  const std::shared_ptr<Descriptor>& Errors() const { return errors_; }

  // Waits until the tool has ended (not reaping it); false when `cancel` fired first.
  asio::awaitable<bool> WaitForEndAsync(base::CancellationToken cancel) {
    if (!exit_.is_open()) {
      // Without a process descriptor the end is polled.
      while (true) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(tool_.Pid), &info, WEXITED | WNOHANG | WNOWAIT) !=
                0 ||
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

  // Reaps the ended tool: its exit status (128 + the signal for one ended by a signal).
  int Reap() {
    int status = 0;
    pid_t rc;
    while ((rc = ::waitpid(tool_.Pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    if (rc < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
  }

 private:
  StartedTool tool_;
  std::shared_ptr<Descriptor> output_;
  std::shared_ptr<Descriptor> errors_;
  Descriptor exit_;
  bool reaped_ = false;
};

// Cancels a started read and waits for it to end.
template <class T>
asio::awaitable<void> Abandon(base::CancellationSource& reads, const base::Task<T>& task) {
  reads.Cancel();
  auto [ec] = co_await task.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

std::string UnifiedLogFailure(std::string_view why) {
  return "[The unified log couldn't be read: " + std::string(why) + "]\n";
}

}  // namespace

void MacUnifiedLogLines::Add(std::string line) {
  if (lines_.size() >= kCapacity) {
    lines_.pop_front();
    dropped_ = true;
  }
  lines_.push_back(std::move(line));
}

std::string MacUnifiedLogLines::Text() const {
  std::string text;
  if (dropped_) text += kHeader;
  for (const std::string& line : lines_) {
    text += line;
    text += '\n';
  }
  return text;
}

std::vector<std::string> MacUnifiedLog::ArgumentsFor(std::string_view install_directory) {
  if (install_directory.empty()) throw host::interop::ArgumentException("installDirectory");
  std::string folder(install_directory);
  if (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // The programs sit in the bundle's "MacOS" folder, or beside the daemon outside a bundle.
  if (folder.ends_with("/Contents")) folder += "/MacOS";
  if (folder.back() != '/') folder += '/';
  return {"--since=-14d", "--priority=info", "--output=short-iso-precise",
          "--quiet",      "--no-pager",      "_EXE=" + folder + std::string(kIndicator)};
}

namespace SupportSystem {

std::string_view ScutilPath() { return TRD_SCUTIL_PATH; }

const std::vector<std::string>& LogFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> list;
    std::vector<std::string> logs(host::StandardErrorLogs::kPaths.begin(),
                                  host::StandardErrorLogs::kPaths.end());
    logs.emplace_back(kAgentLog);
    for (const std::string& log : logs) {
      list.push_back(log);
      list.push_back(host::StandardErrorLogs::PreviousFile(log));
    }
    const std::string directory(host::SocketDirectory::kDefaultPath);
    const std::string children = directory + "/" + std::string(host::ChildLogFolder::kFolder);
    for (host::ChildLog kind : host::ChildLogs::All()) {
      list.push_back(children + "/" + host::ChildLogs::FileName(kind));
      list.push_back(children + "/" + host::ChildLogs::PreviousFileName(kind));
    }
    list.push_back(directory + "/updates/updater.log");
    list.push_back(directory + "/updates/installer.log");
    return list;
  }();
  return files;
}

std::optional<StartedTool> Start(const std::string& tool,
                                 const std::vector<std::string>& arguments) {
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return std::nullopt;
  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
  ::posix_spawn_file_actions_adddup2(&actions, in.read.Get(), 0);
  ::posix_spawn_file_actions_adddup2(&actions, out.write.Get(), 1);
  ::posix_spawn_file_actions_adddup2(&actions, err.write.Get(), 2);
  ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(tool.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0 || pid <= 0) return std::nullopt;
  // The tool reads the end of its input at once; its outputs end with it.
  StartedTool started;
  started.Pid = pid;
  started.Process = platform::process::ProcessHandle::Open(pid);
  started.Output = std::move(out.read);
  started.Errors = std::move(err.read);
  return started;
}

bool Kill(const StartedTool& tool) {
  if (tool.Process.Valid()) {
    return ::syscall(SYS_pidfd_send_signal, tool.Process.Get(), SIGKILL, nullptr, 0) == 0;
  }
  return tool.Pid > 0 && ::kill(tool.Pid, SIGKILL) == 0;
}

asio::awaitable<ToolOutput> RunAsync(std::string tool, std::vector<std::string> arguments,
                                     std::chrono::steady_clock::duration limit,
                                     base::CancellationToken cancel) {
  std::optional<StartedTool> started = Start(tool, arguments);
  if (!started) co_return ToolOutput{};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  RunningTool running(executor, std::move(*started));
  // Both outputs are read at once, so that neither pipe fills and stalls the tool.
  base::CancellationSource reads = base::CancellationSource::CreateLinked({cancel});
  const base::Task<std::string> output =
      base::StartTask(executor, ReadAllAsync(running.Output(), reads.Token()));
  const base::Task<std::string> errors =
      base::StartTask(executor, ReadAllAsync(running.Errors(), reads.Token()));

  bool ended;
  {
    base::CancellationSource limited = base::CancellationSource::CreateLinked(cancel, limit);
    ended = co_await running.WaitForEndAsync(limited.Token());
  }
  if (!ended) {
    Kill(running.Tool());
    co_await running.WaitForEndAsync({});
    running.Reap();
    co_await Abandon(reads, output);
    co_await Abandon(reads, errors);
    cancel.ThrowIfCancellationRequested();
    co_return ToolOutput{};  // what it printed before it was stopped is dropped
  }
  const int status = running.Reap();
  co_await output.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  co_await errors.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  co_return ToolOutput{status, Readable(output.Result()), Readable(errors.Result())};
}

asio::awaitable<std::string> UnifiedLogAsync(std::string install_directory,
                                             base::CancellationToken cancel) {
  co_return co_await UnifiedLogAsync(std::string(kLogTool),
                                     MacUnifiedLog::ArgumentsFor(install_directory),
                                     UnifiedLogLimit, std::move(cancel));
}

asio::awaitable<std::string> UnifiedLogAsync(std::string tool, std::vector<std::string> arguments,
                                             std::chrono::steady_clock::duration limit,
                                             base::CancellationToken cancel) {
  std::optional<StartedTool> started = Start(tool, arguments);
  if (!started) co_return UnifiedLogFailure("log show didn't start.");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  RunningTool running(executor, std::move(*started));
  base::CancellationSource reads = base::CancellationSource::CreateLinked({cancel});
  const base::Task<std::string> errors =
      base::StartTask(executor, ReadAllAsync(running.Errors(), reads.Token()));

  MacUnifiedLogLines lines;
  std::atomic<bool> killed = false;
  base::CancellationSource limited = base::CancellationSource::CreateLinked(cancel, limit);
  base::CancellationRegistration stop = limited.Token().Register(
      [&running, &killed] { killed = SupportSystem::Kill(running.Tool()); });

  // Lines as they arrive; a line ends at a line feed, a carriage return or both.
  std::string pending;
  bool after_carriage_return = false;
  std::vector<char> buffer(16384);
  bool output_failed = false;
  boost::system::error_code failure;
  while (true) {
    auto [ec, n] = co_await running.Output()->async_read_some(
        asio::buffer(buffer), base::WithCancellation(cancel, asio::as_tuple(asio::use_awaitable)));
    for (size_t i = 0; i < n; ++i) {
      const char c = buffer[i];
      if (c == '\n' && after_carriage_return) {
        after_carriage_return = false;
        continue;
      }
      after_carriage_return = c == '\r';
      if (c == '\n' || c == '\r') {
        lines.Add(Readable(pending));
        pending.clear();
      } else {
        pending += c;
      }
    }
    if (ec == asio::error::eof) break;
    if (ec) {
      output_failed = true;
      failure = ec;
      break;
    }
  }
  if (!pending.empty()) lines.Add(Readable(pending));

  if (output_failed) Kill(running.Tool());
  co_await running.WaitForEndAsync({});
  stop.Dispose();  // waits for a kill in progress
  const int status = running.Reap();
  if (output_failed || cancel.IsCancellationRequested()) {
    co_await Abandon(reads, errors);
    cancel.ThrowIfCancellationRequested();
    ThrowReadFailure(failure);
  }
  if (killed) {
    co_await Abandon(reads, errors);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return lines.Text() + "[log show took longer than " + std::to_string(seconds) +
        " seconds: the lines after these are missing.]\n";
  }
  if (status != 0) {
    co_await errors.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
    std::string why;
    if (!errors.IsFaulted()) why = Trim(Readable(errors.Result()));
    co_return UnifiedLogFailure("log show ended with " + std::to_string(status) + ": " + why) +
        lines.Text();
  }
  co_await Abandon(reads, errors);
  co_return lines.Text();
}

asio::awaitable<std::vector<std::string>> ComputerNamesAsync(base::CancellationToken cancel,
                                                             std::string tool) {
  if (tool.empty()) tool = std::string(ScutilPath());
  std::vector<std::string> names;
  std::string host(256, '\0');
  if (::gethostname(host.data(), host.size() - 1) == 0) {
    const std::string whole = Readable(host.c_str());
    names.push_back(whole.substr(0, whole.find('.')));
    names.push_back(whole);
  }
  const std::vector<std::string> keys = {"ComputerName", "LocalHostName"};
  for (const std::string& key : keys) {
    std::vector<std::string> arguments{std::string("--get"), key};
    const ToolOutput named = co_await RunAsync(tool, std::move(arguments), ToolLimit, cancel);
    if (named.ExitCode == 0) names.push_back(Trim(named.Output));
  }
  co_return names;
}

asio::awaitable<std::vector<std::string>> DomainNamesAsync(base::CancellationToken cancel,
                                                           std::string tool) {
  if (tool.empty()) tool = std::string(ScutilPath());
  std::vector<std::string> arguments{std::string("--dns")};
  const ToolOutput listing = co_await RunAsync(tool, std::move(arguments), ToolLimit, cancel);
  if (listing.ExitCode != 0) co_return std::vector<std::string>{};
  co_return MacSearchDomains::Of(listing.Output);
}

asio::awaitable<std::shared_ptr<SupportMasking>> MaskingAsync(base::CancellationToken cancel,
                                                              std::string tool) {
  const std::vector<std::string> names = co_await ComputerNamesAsync(cancel, tool);
  const std::vector<std::string> domains = co_await DomainNamesAsync(cancel, tool);
  co_return std::make_shared<SupportMasking>(names, domains);
}

}  // namespace SupportSystem

}  // namespace trd::daemon::support
