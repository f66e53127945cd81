// The one runner of the system's command-line tools: a program started without a shell, its
// standard input closed at once, both outputs read side by side so neither pipe fills and
// stalls it, and a time limit. At the limit the tool is killed (SIGKILL, to that process alone,
// through its process descriptor) and reaped, so no tool outlives its run. Once the tool has
// exited, its outputs are waited for at most `kOutputEndLimit`: a process it started may hold
// them open long after, and what they gave by then is kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "base/cancellation.h"
#include "base/posix_files.h"
#include "platform/process/process_handle.h"

namespace trd::platform::process {

// How a tool's process ended: its exit code, or the signal that ended it.
struct ToolEnd {
  std::optional<int32_t> ExitCode;  // none: ended by a signal, or its end couldn't be read
  int Signal = 0;
};

struct ToolRun {
  // None when the tool didn't start, or was stopped at the time limit (its outputs are then
  // dropped too).
  std::optional<ToolEnd> End;
  std::string Output;
  std::string Errors;
};

// A started tool: its pid held by its process descriptor, and this side's ends of its standard
// output and standard error.
struct StartedTool {
  pid_t Pid = 0;
  ProcessHandle Process;
  base::UniqueDescriptor Output;
  base::UniqueDescriptor Errors;
};

// How a tool is started, beyond its path and arguments.
struct ToolStart {
  std::string Directory;  // its working directory; empty: the caller's
  // A process group of its own, so that one kill of the group ends every process it started.
  bool OwnGroup = false;
};

// A tool while it runs: its two outputs and its end, waited for on one executor. Whatever ends
// its life, the tool is killed and reaped if it hasn't been.
class RunningTool {
 public:
  using Descriptor = boost::asio::posix::stream_descriptor;

  RunningTool(const boost::asio::any_io_executor& executor, StartedTool tool);
  ~RunningTool();
  RunningTool(const RunningTool&) = delete;
  RunningTool& operator=(const RunningTool&) = delete;

  const std::shared_ptr<Descriptor>& Output() const { return output_; }
  const std::shared_ptr<Descriptor>& Errors() const { return errors_; }
  // SIGKILL to the tool's own process; false when that failed.
  bool Kill() const;
  // Waits until the tool has ended, without reaping it; false when `cancel` fired first.
  boost::asio::awaitable<bool> WaitForEndAsync(base::CancellationToken cancel);
  // Reaps the ended tool.
  ToolEnd Reap();

 private:
  StartedTool tool_;
  std::shared_ptr<Descriptor> output_;
  std::shared_ptr<Descriptor> errors_;
  Descriptor exit_;
  bool reaped_ = false;
};

struct ToolProcess {
  static constexpr std::chrono::seconds kOutputEndLimit{5};

  // Starts the tool (an absolute path) with the caller's environment, its standard input closed
  // at once and no descriptor of the caller's but its outputs; none when it can't be started,
  // with errno saying why.
  static std::optional<StartedTool> Start(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const ToolStart& how = {});
  // Runs the tool within `limit`. The cancellation error ends the run when `cancel` fires (the
  // tool killed and reaped first); a failed read of an output is raised as its error.
  static boost::asio::awaitable<ToolRun> RunAsync(std::string path,
                                                  std::vector<std::string> arguments,
                                                  std::chrono::steady_clock::duration limit,
                                                  base::CancellationToken cancel);
  // Reads one of a running tool's outputs into `text` until its end. A cancelled read ends
  // quietly with what came so far; any other failure is raised.
  static boost::asio::awaitable<void> ReadAllAsync(std::shared_ptr<RunningTool::Descriptor> pipe,
                                                   std::shared_ptr<std::string> text,
                                                   base::CancellationToken cancel);
  // The same on an event loop of its own, blocking the calling thread (at most the limit plus
  // the output wait and the time a stopped tool takes to die). It never raises: a read that
  // failed gives no end.
  static ToolRun Run(const std::string& path, const std::vector<std::string>& arguments,
                     std::chrono::steady_clock::duration limit);
};

}  // namespace trd::platform::process
