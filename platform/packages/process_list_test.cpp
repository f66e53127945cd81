#include "platform/packages/process_list.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/process_readings.h"

namespace trd::platform::packages {
namespace {

class ProcessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-ps-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_;
};

TEST_F(ProcessListTest, ListsProcessesThenOneLoginWindowPerRecordedSession) {
  launchd::AuditSessionRegistry registry(root_ + "/sessions", ::geteuid());
  ASSERT_TRUE(registry.RegisterSession(100501, {501, ":7"}));
  ASSERT_TRUE(registry.RegisterSession(100000, {0, ":7"}));
  ASSERT_TRUE(registry.RegisterProcess(4242, 1, 100501));  // not a session: not listed

  std::vector<ProcessLine> lines = ProcessList(registry);
  ASSERT_GE(lines.size(), 3u);
  const ProcessLine self{static_cast<int32_t>(::getpid()), ::geteuid(),
                         *process::ProcessReadings::SelfExecutable()};
  EXPECT_NE(std::find(lines.begin(), lines.end() - 2, self), lines.end() - 2);
  EXPECT_EQ(lines[lines.size() - 2], (ProcessLine{100000, 0, kLoginWindowPath}));
  EXPECT_EQ(lines.back(), (ProcessLine{100501, 501, kLoginWindowPath}));
  EXPECT_EQ(FormatProcessList({lines.back()}),
            "100501   501 " + std::string(kLoginWindowPath) + "\n");
}

TEST_F(ProcessListTest, AnUntrustedRegistryAddsNoLoginWindow) {
  launchd::AuditSessionRegistry registry(root_ + "/sessions", ::geteuid());
  ASSERT_TRUE(registry.RegisterSession(100501, {501, ":7"}));
  std::filesystem::permissions(root_ + "/sessions", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  for (const ProcessLine& line : ProcessList(registry)) EXPECT_NE(line.command, kLoginWindowPath);
}

// The tool answers only the form the daemon runs.
TEST_F(ProcessListTest, TheToolTakesOneForm) {
  auto run = [](const std::string& arguments) {
    std::string command = std::string(kPsPath) + " " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    int status = ::pclose(pipe);
    return std::make_pair(WEXITSTATUS(status), out);
  };
  auto [code, out] = run("-axo pid=,uid=,comm=");
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n) *" + std::to_string(::getpid()) + " ")))
      << out;
  EXPECT_EQ(run("-ax").first, 64);
}

}  // namespace
}  // namespace trd::platform::packages
