#include "daemon/support/support_tools.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/asio_cancellation.h"
#include "base/asio_frame_warning.h"
#include "base/task.h"
#include "daemon/host/child_logs.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/socket_directory.h"
#include "daemon/host/standard_error.h"
#include "ipc/utf.h"
#include "platform/process/tool_process.h"

#ifndef TRD_SCUTIL_PATH
#error "TRD_SCUTIL_PATH is set by the build"
#endif

namespace trd::daemon::support {

namespace asio = boost::asio;
using platform::process::RunningTool;
using platform::process::StartedTool;
using platform::process::ToolEnd;
using platform::process::ToolProcess;
using platform::process::ToolRun;

namespace {

constexpr std::string_view kAgentLog = "/var/log/com.qk.vrx.remote-desktop.agent.log";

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

// The number a tool's end is told by: its exit code, or 128 + the signal that ended it.
int StatusNumber(const ToolEnd& end) {
  if (end.ExitCode) return *end.ExitCode;
  return end.Signal != 0 ? 128 + end.Signal : -1;
}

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

asio::awaitable<ToolOutput> RunAsync(std::string tool, std::vector<std::string> arguments,
                                     std::chrono::steady_clock::duration limit,
                                     base::CancellationToken cancel) {
  ToolRun run = co_await ToolProcess::RunAsync(std::move(tool), std::move(arguments), limit,
                                               std::move(cancel));
  if (!run.End) co_return ToolOutput{};
  co_return ToolOutput{StatusNumber(*run.End), Readable(run.Output), Readable(run.Errors)};
}

asio::awaitable<std::string> UnifiedLogAsync(std::string install_directory,
                                             base::CancellationToken cancel) {
  co_return co_await UnifiedLogAsync(std::string(kLogTool),
                                     MacUnifiedLog::ArgumentsFor(install_directory),
                                     UnifiedLogLimit, std::move(cancel));
}

TRD_ASIO_FRAME_WARNING_OFF
asio::awaitable<std::string> UnifiedLogAsync(std::string tool, std::vector<std::string> arguments,
                                             std::chrono::steady_clock::duration limit,
                                             base::CancellationToken cancel) {
  std::optional<StartedTool> started = ToolProcess::Start(tool, arguments);
  if (!started) co_return UnifiedLogFailure("log show didn't start.");
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  RunningTool running(executor, std::move(*started));
  base::CancellationSource reads = base::CancellationSource::CreateLinked({cancel});
  auto error_text = std::make_shared<std::string>();
  const base::Task<void> errors = base::StartTask(
      executor, ToolProcess::ReadAllAsync(running.Errors(), error_text, reads.Token()));

  MacUnifiedLogLines lines;
  std::atomic<bool> killed = false;
  base::CancellationSource limited = base::CancellationSource::CreateLinked(cancel, limit);
  base::CancellationRegistration stop =
      limited.Token().Register([&running, &killed] { killed = running.Kill(); });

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

  if (output_failed) running.Kill();
  co_await running.WaitForEndAsync({});
  stop.Dispose();  // waits for a kill in progress
  const int status = StatusNumber(running.Reap());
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
    if (!errors.IsFaulted()) why = Trim(Readable(*error_text));
    co_return UnifiedLogFailure("log show ended with " + std::to_string(status) + ": " + why) +
        lines.Text();
  }
  co_await Abandon(reads, errors);
  co_return lines.Text();
}
TRD_ASIO_FRAME_WARNING_ON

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
