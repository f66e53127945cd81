#include "daemon/support/support_tools.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "base/test_support.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::support {
namespace {

using namespace std::chrono_literals;
using base::testing::IoThreads;

constexpr char kShell[] = "/bin/sh";

// A script of the test's own, standing for a system tool.
std::string Script(const host::testing::TempDir& dir, const std::string& name,
                   const std::string& body) {
  const std::string path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(MacUnifiedLogLinesTest, TheLatestFiftyThousandLines) {
  MacUnifiedLogLines none;
  EXPECT_EQ(none.Text(), "");
  MacUnifiedLogLines exact;
  for (int i = 1; i <= 50'000; ++i) exact.Add(std::to_string(i));
  EXPECT_TRUE(exact.Text().starts_with("1\n2\n"));
  MacUnifiedLogLines more;
  for (int i = 1; i <= 50'001; ++i) more.Add(std::to_string(i));
  const std::string text = more.Text();
  EXPECT_TRUE(text.starts_with("[Only the latest lines of the unified log are included.]\n2\n3\n"));
  EXPECT_TRUE(text.ends_with("\n50001\n"));
  EXPECT_EQ(more.Count(), 50'000u);
}

TEST(MacUnifiedLogTest, ArgumentsNameTheInstallsIndicator) {
  const std::string app =
      "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote "
      "Desktop.app/Contents";
  const std::vector<std::string> common = {"--since=-14d", "--priority=info",
                                           "--output=short-iso-precise", "--quiet", "--no-pager"};
  const std::pair<std::string, std::string> cases[] = {
      {app, app + "/MacOS/TovanRemoteDesktopIndicator"},
      {app + "/", app + "/MacOS/TovanRemoteDesktopIndicator"},
      {"/opt/trd", "/opt/trd/TovanRemoteDesktopIndicator"},
      {"/opt/a \"b\\c/", "/opt/a \"b\\c/TovanRemoteDesktopIndicator"},
      {"/", "/TovanRemoteDesktopIndicator"},
  };
  for (const auto& [folder, exe] : cases) {
    std::vector<std::string> expected = common;
    expected.push_back("_EXE=" + exe);
    EXPECT_EQ(MacUnifiedLog::ArgumentsFor(folder), expected) << folder;
  }
  EXPECT_THROW(MacUnifiedLog::ArgumentsFor(""), host::interop::ArgumentException);
}

TEST(SupportSystemTest, TheTwelveLogFiles) {
  const std::vector<std::string>& files = SupportSystem::LogFiles();
  ASSERT_EQ(files.size(), 12u);
  EXPECT_EQ(files[0], "/var/log/com.qk.vrx.remote-desktop.daemon.log");
  EXPECT_EQ(files[3], "/var/log/com.qk.vrx.remote-desktop.daemon-dev.1.log");
  EXPECT_EQ(files[5], "/var/log/com.qk.vrx.remote-desktop.agent.1.log");
  EXPECT_EQ(files[6], "/var/db/com.qk.vrx.remote-desktop/logs/helper.log");
  EXPECT_EQ(files[9], "/var/db/com.qk.vrx.remote-desktop/logs/indicator.1.log");
  EXPECT_EQ(files[11], "/var/db/com.qk.vrx.remote-desktop/updates/installer.log");
}

TEST(SupportToolsTest, RunGivesTheStatusAndBothOutputs) {
  IoThreads io;
  const ToolOutput done = io.Run(
      SupportSystem::RunAsync(kShell, {"-c", "echo out; echo err >&2; read x; exit 3"}, 10s, {}));
  EXPECT_EQ(done, (ToolOutput{3, "out\n", "err\n"}));
  // More on standard error than a pipe holds, before anything on standard output.
  const ToolOutput loud = io.Run(SupportSystem::RunAsync(
      kShell, {"-c", "head -c 1000000 /dev/zero | tr '\\0' e >&2; echo done"}, 10s, {}));
  EXPECT_EQ(loud.ExitCode, 0);
  EXPECT_EQ(loud.Errors.size(), 1'000'000u);
  EXPECT_EQ(loud.Output, "done\n");
  EXPECT_EQ(io.Run(SupportSystem::RunAsync("/nonexistent/tool", {}, 10s, {})), ToolOutput{});
}

// A process the tool started may keep its outputs open after the tool exited: the run ends
// within the bound after the exit, with the tool's status and what it printed; a tool ended by
// a signal gives 128 + the signal.
TEST(SupportToolsTest, AnExitedToolsOutputsAreWaitedForABoundedTime) {
  IoThreads io;
  std::string shell = kShell;
  std::vector<std::string> holding{"-c", "(exec sleep 60) & echo $!; exit 4"};
  const ToolOutput held =
      io.Run(SupportSystem::RunAsync(std::move(shell), std::move(holding), 60s, {}));
  ASSERT_EQ(held.ExitCode, 4);
  const pid_t child = std::stoi(held.Output);
  // The run ended while the process holding the outputs still ran: it didn't wait for them to
  // close, however slowly the machine ran.
  EXPECT_EQ(::kill(child, SIGKILL), 0);
  EXPECT_EQ(held.Output, std::to_string(child) + "\n");

  shell = kShell;
  std::vector<std::string> killed{"-c", "kill -KILL $$"};
  EXPECT_EQ(io.Run(SupportSystem::RunAsync(std::move(shell), std::move(killed), 60s, {})),
            (ToolOutput{128 + SIGKILL, "", ""}));
}

TEST(SupportToolsTest, ATimeLimitStopsTheToolAndACancellationEndsTheRun) {
  IoThreads io;
  const ToolOutput stopped =
      io.Run(SupportSystem::RunAsync(kShell, {"-c", "echo early; exec sleep 30"}, 300ms, {}));
  EXPECT_EQ(stopped, ToolOutput{});

  base::CancellationSource cancel;
  auto running =
      io.Start(SupportSystem::RunAsync(kShell, {"-c", "exec sleep 30"}, 60s, cancel.Token()));
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_TRUE(base::testing::Ready(running));
  try {
    running.get();
    ADD_FAILURE() << "not cancelled";
  } catch (const std::exception& e) {
    EXPECT_TRUE(base::IsCancellation(e)) << e.what();
  }
}

TEST(SupportToolsTest, TheUnifiedLogLineByLineWithItsNotes) {
  host::testing::TempDir dir;
  IoThreads io;
  const std::string lines = Script(dir, "lines", "printf 'one\\r\\ntwo\\rthree\\nlast'");
  EXPECT_EQ(io.Run(SupportSystem::UnifiedLogAsync(lines, {}, 10s, {})), "one\ntwo\nthree\nlast\n");

  const std::string many = Script(dir, "many", "seq 1 50001");
  const std::string text = io.Run(SupportSystem::UnifiedLogAsync(many, {}, 10s, {}));
  EXPECT_TRUE(text.starts_with("[Only the latest lines of the unified log are included.]\n2\n"));

  const std::string slow = Script(dir, "slow", "echo a; echo b; exec sleep 30");
  EXPECT_EQ(io.Run(SupportSystem::UnifiedLogAsync(slow, {}, 1s, {})),
            "a\nb\n[log show took longer than 1 seconds: the lines after these are missing.]\n");

  const std::string bad = Script(dir, "bad", "echo partial; echo '  bad predicate' >&2; exit 64");
  EXPECT_EQ(io.Run(SupportSystem::UnifiedLogAsync(bad, {}, 10s, {})),
            "[The unified log couldn't be read: log show ended with 64: bad predicate]\npartial\n");

  EXPECT_EQ(io.Run(SupportSystem::UnifiedLogAsync(dir / "missing", {}, 10s, {})),
            "[The unified log couldn't be read: log show didn't start.]\n");

  base::CancellationSource cancel;
  auto running = io.Start(SupportSystem::UnifiedLogAsync(slow, {}, 60s, cancel.Token()));
  EXPECT_EQ(running.wait_for(200ms), std::future_status::timeout);
  cancel.Cancel();
  ASSERT_TRUE(base::testing::Ready(running));
  EXPECT_THROW(running.get(), boost::system::system_error);
}

TEST(SupportToolsTest, NamesAndDomainsFromTheNamingTool) {
  host::testing::TempDir dir;
  IoThreads io;
  const std::string tool =
      Script(dir, "scutil",
             "case \"$1 $2\" in\n"
             "  '--get ComputerName') echo \"  Front Desk's iMac  \" ;;\n"
             "  '--get LocalHostName') echo nope; exit 1 ;;\n"
             "  '--dns ') printf '  search domain[0] : corp.example.com\\n' ;;\n"
             "esac");
  const std::vector<std::string> names = io.Run(SupportSystem::ComputerNamesAsync({}, tool));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string whole = host;
  EXPECT_EQ(names, (std::vector<std::string>{whole.substr(0, whole.find('.')), whole,
                                             "Front Desk's iMac"}));
  EXPECT_EQ(io.Run(SupportSystem::DomainNamesAsync({}, tool)),
            std::vector<std::string>{"corp.example.com"});
  EXPECT_TRUE(io.Run(SupportSystem::DomainNamesAsync({}, Script(dir, "fails", "exit 1"))).empty());
  const std::shared_ptr<SupportMasking> masking = io.Run(SupportSystem::MaskingAsync({}, tool));
  EXPECT_EQ(masking->Mask("Front Desk's iMac on x.corp.example.com"), "<computer> on x.<domain>");
}

}  // namespace
}  // namespace trd::daemon::support
