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

// Each of these ends within its bound: a tool past its limit, one whose child keeps the
// outputs open after it exited (its output so far kept), and one that is killed.
TEST(SystemToolTest, EveryWayOfEndingIsBounded) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Shell("(exec sleep 8) & echo started; exit 4"), (ToolOutput{4, "started\n"}));
  const auto held = std::chrono::steady_clock::now() - start;
  EXPECT_GE(held, SystemTool::kOutputEndLimit - std::chrono::milliseconds(100));
  EXPECT_LT(held, std::chrono::seconds(15));
  EXPECT_EQ(Shell("echo going; kill -KILL $$"), ToolOutput{});
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Shell("trap '' TERM; echo stays; sleep 60", std::chrono::milliseconds(300)),
            ToolOutput{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace trd::daemon::update
