// The self-update code's and the job control's blocking form of the system's one tool runner
// (platform/process/tool_process.h): a program started without a shell, its standard input
// closed at once, both outputs read side by side, a bounded wait. It never fails: a tool that
// can't be started, breaks, is ended by a signal or runs too long gives no exit code.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/tool_process.h"

namespace trd::daemon::update {

struct ToolOutput {
  // None when the tool didn't start, failed while running or was stopped at the time limit.
  std::optional<int32_t> ExitCode;
  // Its standard output followed by its standard error; empty without an exit code.
  std::string Text;
  bool Succeeded() const { return ExitCode == 0; }
  friend bool operator==(const ToolOutput&, const ToolOutput&) = default;
};

// The shape of an injected runner: the tool's absolute path and its arguments.
using ToolRunner =
    std::function<ToolOutput(const std::string& path, const std::vector<std::string>& arguments)>;

struct SystemTool {
  static constexpr std::chrono::seconds kTimeLimit{120};
  // How long after the tool's exit its outputs may take to end.
  static constexpr std::chrono::seconds kOutputEndLimit =
      platform::process::ToolProcess::kOutputEndLimit;

  // Blocks the calling thread while the tool runs (at most the limit, plus the time a stopped
  // tool takes to die), so it belongs on a worker thread. The environment and working
  // directory are the daemon's.
  static ToolOutput Run(const std::string& path, const std::vector<std::string>& arguments);
  static ToolOutput Run(const std::string& path, const std::vector<std::string>& arguments,
                        std::chrono::milliseconds limit);
  // `Run` as an injectable runner.
  static ToolRunner Runner() {
    return [](const std::string& path, const std::vector<std::string>& arguments) {
      return Run(path, arguments);
    };
  }
};

}  // namespace trd::daemon::update
