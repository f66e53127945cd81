#include "platform/launchd/job_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/launchd/launchctl.h"

namespace trd::platform::launchd {
namespace {

std::string Plist(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body +
         "</dict></plist>\n";
}

TEST(JobFileTest, TheInstalledJobFilesNameTheirJobsAndTheBundlesPrograms) {
  const std::string contents =
      "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app/"
      "Contents";
  struct Case {
    const char* file;
    const char* label;
    std::vector<std::string> arguments;
    std::string standard_error;
  } cases[] = {
      {kDaemonPlist, kDaemonLabel, {contents + "/MacOS/TovanRemoteDesktop"}, kDaemonLog},
      {kAgentPlist,
       kAgentLabel,
       {contents + "/Helpers/Tovan Remote Desktop.app/Contents/MacOS/TovanRemoteDesktopHelper",
        "--login-window"},
       ""},
      {kIndicatorPlist, kIndicatorLabel, {contents + "/MacOS/TovanRemoteDesktopIndicator"}, ""},
  };
  for (const Case& c : cases) {
    // The project's copy of the file the install lays at that path.
    const std::string source =
        std::string(TRD_INSTALL_DIR) + std::string(c.file).substr(std::strlen("/Library"));
    std::ifstream in(source);
    ASSERT_TRUE(in) << source;
    const std::string document((std::istreambuf_iterator<char>(in)), {});
    std::string why;
    const auto job = JobFile::Parse(document, c.label, &why);
    ASSERT_TRUE(job) << source << ": " << why;
    EXPECT_EQ(job->arguments, c.arguments) << source;
    EXPECT_EQ(job->standard_error, c.standard_error) << source;
  }
}

TEST(JobFileTest, AJobFileThatCantBeRunIsRefusedWithItsReason) {
  const std::string args = "<key>ProgramArguments</key><array><string>/bin/true</string></array>";
  const struct {
    std::string document;
    std::string reason;
  } cases[] = {
      {"not a property list", "it names no label"},
      {Plist(args), "it names no label"},
      {Plist("<key>Label</key><string>other</string>" + args),
       "it is the job \"other\", not \"job\""},
      {Plist("<key>Label</key><string>job</string>"), "it names no program arguments"},
      {Plist("<key>Label</key><string>job</string><key>ProgramArguments</key><array/>"),
       "it names no program arguments"},
      {Plist("<key>Label</key><string>job</string><key>ProgramArguments</key>"
             "<array><string>/bin/x</string><integer>1</integer></array>"),
       "it names no program arguments"},
      {Plist("<key>Label</key><string>job</string><key>ProgramArguments</key>"
             "<array><string>true</string></array>"),
       "its program isn't named by an absolute path"},
      {Plist("<key>Label</key><string>job</string>" + args +
             "<key>StandardErrorPath</key><string>log</string>"),
       "its standard error isn't named by an absolute path"},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_FALSE(JobFile::Parse(c.document, "job", &why)) << c.document;
    EXPECT_EQ(why, c.reason) << c.document;
  }
}

TEST(JobFileTest, OnlyAPlainFileOfRootsThatNobodyElseMayWriteIsRead) {
  const std::string folder = ::testing::TempDir() + "/job-file-test-" + std::to_string(::getpid());
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/job.plist";
  std::ofstream(path) << Plist(
      "<key>Label</key><string>job</string><key>ProgramArguments</key><array>"
      "<string>/bin/sleep</string><string>1</string></array>");
  ::chmod(path.c_str(), 0644);
  std::string why;
  const auto job = JobFile::Read(path, "job", &why);
  if (::geteuid() == 0) {
    ASSERT_TRUE(job) << why;
    EXPECT_EQ(job->arguments, (std::vector<std::string>{"/bin/sleep", "1"}));
    ::chmod(path.c_str(), 0664);
    EXPECT_FALSE(JobFile::Read(path, "job", &why));
    EXPECT_EQ(why, path + ": not root's, or others may write it");
    ::chmod(path.c_str(), 0644);
  } else {
    EXPECT_FALSE(job);
    EXPECT_EQ(why, path + ": not root's, or others may write it");
  }
  // A link to it, even root's, and a missing file aren't read.
  const std::string link = folder + "/link.plist";
  std::filesystem::create_symlink(path, link);
  EXPECT_FALSE(JobFile::Read(link, "job", &why));
  EXPECT_FALSE(JobFile::Read(folder + "/none.plist", "job", &why));
  EXPECT_EQ(why, folder + "/none.plist: No such file or directory");
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace trd::platform::launchd
