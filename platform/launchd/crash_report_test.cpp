#include "platform/launchd/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/json/strict_json.h"

namespace trd::platform::launchd {
namespace {

namespace fs = std::filesystem;

// How a real child process that ends the given way is reaped.
int StatusOfAChildThat(int how) {
  const pid_t child = ::fork();
  if (child == 0) {
    // No core file of the test's own.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    if (how >= 0) _exit(how);
    ::signal(-how, SIG_DFL);
    ::raise(-how);
    _exit(100);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return status;
}

TEST(CrashReportTest, OnlySignalsThatCrashAProgramAreCrashes) {
  const struct {
    int how;  // an exit code, or minus a signal
    std::optional<int> crash;
  } cases[] = {
      {0, std::nullopt},       {3, std::nullopt},        {-SIGSEGV, SIGSEGV},
      {-SIGABRT, SIGABRT},     {-SIGBUS, SIGBUS},        {-SIGILL, SIGILL},
      {-SIGFPE, SIGFPE},       {-SIGTERM, std::nullopt}, {-SIGKILL, std::nullopt},
      {-SIGINT, std::nullopt}, {-SIGHUP, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CrashSignal(StatusOfAChildThat(c.how)), c.crash) << c.how;
  }
}

class CrashReportFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-crash-report-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
  }
  void TearDown() override { fs::remove_all(base_); }

  static CrashedProcess Crashed() {
    return {
        "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app/"
        "Contents/MacOS/TovanRemoteDesktop",
        4242,
        0,
        "system/com.qk.vrx.remote-desktop.daemon",
        SIGSEGV,
        std::chrono::system_clock::now()};
  }

  std::string base_;
};

// Where a crash report counter looks, named as it counts them, in the system's two-document form.
TEST_F(CrashReportFolder, TheReportIsWrittenWhereTheCounterLooksInMissingFolders) {
  const CrashedProcess crashed = Crashed();
  std::string why;
  const auto path = WriteCrashReport(base_, "Logs/DiagnosticReports", crashed, &why);
  ASSERT_TRUE(path) << why;
  const fs::path file(*path);
  EXPECT_EQ(file.parent_path(), fs::path(base_) / "Logs" / "DiagnosticReports");
  EXPECT_TRUE(std::regex_match(file.filename().string(),
                               std::regex(R"(TovanRemoteDesktop-\d{4}-\d\d-\d\d-\d{6}\.ips)")))
      << file.filename();
  EXPECT_EQ(file.filename().string(), CrashReportName(crashed, 0));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  std::ifstream in(*path);
  std::string header, body, rest;
  ASSERT_TRUE(std::getline(in, header));
  ASSERT_TRUE(std::getline(in, body));
  EXPECT_FALSE(std::getline(in, rest));
  const auto head = base::json::ParseStrictJson(header, {});
  ASSERT_TRUE(head) << header;
  EXPECT_EQ(head->Find("app_name")->String(), "TovanRemoteDesktop");
  const auto report = base::json::ParseStrictJson(body, {});
  ASSERT_TRUE(report) << body;
  EXPECT_EQ(report->Find("procName")->String(), "TovanRemoteDesktop");
  EXPECT_EQ(report->Find("procPath")->String(), crashed.program);
  EXPECT_EQ(report->Find("pid")->Int64(), 4242);
  EXPECT_EQ(report->Find("job")->String(), crashed.job);
  EXPECT_EQ(report->Find("exception")->Find("signal")->String(), "SIGSEGV");
  EXPECT_EQ(report->Find("exception")->Find("number")->Int64(), SIGSEGV);
}

// A second crash in the same second, and a name that a link already takes: neither replaces
// nor follows anything.
TEST_F(CrashReportFolder, AReportNeverReplacesAnotherOrFollowsALink) {
  const CrashedProcess crashed = Crashed();
  std::string why;
  const auto first = WriteCrashReport(base_, "Logs/DiagnosticReports", crashed, &why);
  ASSERT_TRUE(first) << why;
  const fs::path folder = fs::path(*first).parent_path();
  const fs::path aside = fs::path(base_) / "aside";
  std::ofstream(aside) << "not a report\n";
  fs::create_symlink(aside, folder / CrashReportName(crashed, 1));
  const auto second = WriteCrashReport(base_, "Logs/DiagnosticReports", crashed, &why);
  ASSERT_TRUE(second) << why;
  EXPECT_EQ(fs::path(*second).filename(), CrashReportName(crashed, 2));
  std::stringstream kept;
  kept << std::ifstream(aside).rdbuf();
  EXPECT_EQ(kept.str(), "not a report\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
}

TEST_F(CrashReportFolder, AFolderOnTheWayThatIsALinkIsRefused) {
  const fs::path elsewhere = fs::path(base_) / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directories(fs::path(base_) / "Logs");
  fs::create_directory_symlink(elsewhere, fs::path(base_) / "Logs" / "DiagnosticReports");
  std::string why;
  EXPECT_FALSE(WriteCrashReport(base_, "Logs/DiagnosticReports", Crashed(), &why));
  EXPECT_NE(why.find("DiagnosticReports"), std::string::npos) << why;
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace trd::platform::launchd
