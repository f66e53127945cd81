#include "daemon/update/system_tool.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace trd::daemon::update {
namespace {

ToolOutput Shell(const std::string& script,
                 std::chrono::milliseconds limit = SystemTool::kTimeLimit) {
  return SystemTool::Run("/bin/sh", {"-c", script}, limit);
}

TEST(SystemToolTest, GivesTheExitCodeAndBothOutputsInOrder) {
  EXPECT_EQ(Shell("printf a; printf b >&2; exit 3"), (ToolOutput{3, "ab"}));
  // More than a pipe holds, on both outputs, before the exit.
  ToolOutput big = Shell("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2");
  EXPECT_EQ(big.ExitCode, 0);
  EXPECT_EQ(big.Text.size(), 600000u);
}

TEST(SystemToolTest, ArgumentsArriveWholeAndInputIsClosed) {
  EXPECT_EQ(SystemTool::Run("/bin/echo", {"a b", "'c\""}), (ToolOutput{0, "a b 'c\"\n"}));
  EXPECT_EQ(Shell("cat; echo done"), (ToolOutput{0, "done\n"}));
}

TEST(SystemToolTest, ToolsThatDontStartOrRunTooLongGiveNoExitCode) {
  EXPECT_EQ(SystemTool::Run("/nonexistent/tool", {}), ToolOutput{});
  EXPECT_EQ(SystemTool::Run("/etc/hostname", {}), ToolOutput{});  // not executable
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Shell("echo started; sleep 30", std::chrono::milliseconds(200)), ToolOutput{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace trd::daemon::update
