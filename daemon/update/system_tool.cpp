#include "daemon/update/system_tool.h"

#include "platform/process/tool_process.h"

namespace trd::daemon::update {

ToolOutput SystemTool::Run(const std::string& path, const std::vector<std::string>& arguments) {
  return Run(path, arguments, kTimeLimit);
}

ToolOutput SystemTool::Run(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit) {
  const platform::process::ToolRun run =
      platform::process::ToolProcess::Run(path, arguments, limit);
  // Only a tool that exited by itself has an exit code; one ended by a signal has none.
  if (!run.End || !run.End->ExitCode) return {};
  return ToolOutput{*run.End->ExitCode, run.Output + run.Errors};
}

}  // namespace trd::daemon::update
