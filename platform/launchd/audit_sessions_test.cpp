#include "platform/launchd/audit_sessions.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/process_readings.h"

namespace trd::platform::launchd {
namespace {

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    folder_ = root_ + "/audit-sessions";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string root_, folder_;
};

TEST_F(RegistryTest, RecordsAreReadBackForTheSameProcessOnly) {
  AuditSessionRegistry registry(folder_, ::geteuid());
  ASSERT_TRUE(registry.RegisterSession(257, {501, ":7"}));
  ASSERT_TRUE(registry.RegisterProcess(4242, 1000, 257));
  JobRecord job{4242,   1000,       "com.example.job", "loginwindow/100001",
                100001, "/p.plist", "/bin/agent"};
  ASSERT_TRUE(registry.RegisterJob(job));

  EXPECT_EQ(registry.Session(257), (SessionRecord{501, ":7"}));
  EXPECT_EQ(registry.SessionOf(4242, 1000), 257);
  EXPECT_EQ(registry.SessionOf(4242, 1001), std::nullopt) << "a reused pid has another start time";
  EXPECT_EQ(registry.JobOf(4242, 1000), job);
  EXPECT_EQ(registry.JobOf(4242, 999), std::nullopt);
  EXPECT_EQ((std::filesystem::status(folder_).permissions() & std::filesystem::perms::all),
            std::filesystem::perms::owner_all);

  registry.ForgetProcess(4242);
  registry.ForgetJob(4242);
  registry.ForgetSession(257);
  EXPECT_EQ(registry.SessionOf(4242, 1000), std::nullopt);
  EXPECT_EQ(registry.JobOf(4242, 1000), std::nullopt);
  EXPECT_EQ(registry.Session(257), std::nullopt);
  EXPECT_FALSE(registry.RegisterSession(1, {0, "bad\nline"}));
}

TEST_F(RegistryTest, AFolderOrFileOthersCanChangeIsNotRead) {
  AuditSessionRegistry registry(folder_, ::geteuid());
  ASSERT_TRUE(registry.RegisterProcess(77, 5, 300));
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  EXPECT_EQ(registry.SessionOf(77, 5), std::nullopt);
  EXPECT_FALSE(registry.RegisterProcess(78, 5, 300));
  ASSERT_EQ(::chmod(folder_.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((folder_ + "/process-77").c_str(), 0622), 0);
  EXPECT_EQ(registry.SessionOf(77, 5), std::nullopt);

  AuditSessionRegistry other_owner(folder_, ::geteuid() + 1);
  ASSERT_EQ(::chmod((folder_ + "/process-77").c_str(), 0600), 0);
  EXPECT_EQ(other_owner.SessionOf(77, 5), std::nullopt);
  EXPECT_EQ(registry.SessionOf(77, 5), 300);
}

TEST_F(RegistryTest, TheKernelsSessionComesFirst) {
  AuditSessionRegistry registry(folder_, ::geteuid());
  auto start = process::ProcessReadings::StartTime(::getpid());
  ASSERT_TRUE(start);
  ASSERT_TRUE(registry.RegisterProcess(::getpid(), *start, 4444));
  auto kernel = process::ProcessReadings::KernelAuditSession(::getpid());
  EXPECT_EQ(AuditSessions::Of(::getpid(), *start, registry), kernel ? *kernel : 4444);
}

std::pair<int, std::string> RunTool(const std::string& command) {
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST(LaunchctlTest, ProcinfoAndUsage) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string tool = TRD_LAUNCHCTL_BUILT;
  auto [rc, out] = RunTool(tool + " procinfo " + std::to_string(::getpid()));
  EXPECT_EQ(rc, 0) << out;
  EXPECT_NE(out.find("pid = " + std::to_string(::getpid()) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(" = {"), std::string::npos) << "no job block for a process that runs no job";

  EXPECT_EQ(RunTool(tool + " procinfo 12x").first, 64);
  EXPECT_EQ(RunTool(tool + " procinfo 4194000").first, 1);
  EXPECT_EQ(RunTool(tool + " frobnicate").first, 64);
  EXPECT_EQ(RunTool(tool + " asuser x /bin/true").first, 64);
  EXPECT_EQ(RunTool(tool + " asuser 0 /bin/true").first, 1) << "root has no console session";
}

}  // namespace
}  // namespace trd::platform::launchd
