// The installer's runs with shell scripts in its place, their transcripts in a real
// "installer.log".
#include "daemon/update/pkg_installer.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test_wait.h"
#include "daemon/host/socket_directory.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PkgInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pkg-installer-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    folder_ = std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::geteuid()),
                                             UpdateFolder::kMaxPackageBytes);
    folder_->EnsureFolder();
  }
  void TearDown() override { fs::remove_all(dir_); }

  InstallerResult Run(const std::string& script, std::chrono::milliseconds limit = 10min) {
    PkgInstaller installer(folder_, [&](const std::string& package) {
      return PkgInstaller::Command{"/bin/sh", {"-c", script, "installer", package}, "/"};
    });
    return installer.Run("/var/db/x/incoming.pkg", limit);
  }
  std::string Transcript() {
    std::ifstream in(folder_->PathOf(UpdateFolder::kInstallerLog));
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::shared_ptr<UpdateFolder> folder_;
};

TEST_F(PkgInstallerTest, KeepsATranscriptOfEveryRun) {
  EXPECT_EQ(Run("echo \"installing $1 in $(pwd)\"; echo oops >&2; cat; exit 3"),
            (InstallerResult{true, 3}));
  EXPECT_EQ(Run("exit 0"), (InstallerResult{true, 0}));
  const std::string transcript = Transcript();
  const size_t first = transcript.find(
      " installing /var/db/x/incoming.pkg\n"
      "installing /var/db/x/incoming.pkg in /\noops\nexited with 3\n");
  ASSERT_NE(first, std::string::npos) << transcript;
  // Each run starts with the time it started, in UTC with seven fraction digits.
  EXPECT_EQ(transcript[first - 1], 'Z');
  EXPECT_EQ(transcript.substr(first - 28, 28).find('.'), 19u);
  EXPECT_NE(transcript.find(" installing /var/db/x/incoming.pkg\nexited with 0\n"),
            std::string::npos);
  EXPECT_EQ(fs::status(folder_->PathOf(UpdateFolder::kInstallerLog)).permissions(),
            fs::perms(0600));
}

TEST_F(PkgInstallerTest, EveryWayOfEndingIsBounded) {
  // A child that keeps the outputs after the installer exited.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("(exec sleep 8) & echo started; exit 0"), (InstallerResult{true, 0}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12s);
  EXPECT_NE(Transcript().find("its output didn't end within 5 s of its exit: a process it started "
                              "holds it\nexited with 0\n"),
            std::string::npos);

  // Past the limit, the installer and what it started are killed.
  const std::string child = (dir_ / "child.pid").string();
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("sleep 60 & echo $! > " + child + "; wait", 1s), InstallerResult{});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(Transcript().find("ended after 1 s\n"), std::string::npos);
  std::ifstream pid_file(child);
  pid_t pid = 0;
  pid_file >> pid;
  ASSERT_GT(pid, 0);
  // Gone, or a zombie nobody has reaped yet: either way no longer running. The kill is sent,
  // and a loaded machine may take a moment to carry it out.
  std::string fields;
  EXPECT_TRUE(base::testing::WaitUntil([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    fields.clear();
    std::getline(stat, fields);
    return fields.empty() || fields.substr(fields.rfind(')') + 2, 1) == "Z";
  })) << fields;

  PkgInstaller missing(folder_, [](const std::string&) {
    return PkgInstaller::Command{"/nonexistent/installer", {}, "/"};
  });
  EXPECT_EQ(missing.Run("/p.pkg", 1s), InstallerResult{});
  EXPECT_NE(Transcript().find("didn't start: No such file or directory\n"), std::string::npos);
}

}  // namespace
}  // namespace trd::daemon::update
