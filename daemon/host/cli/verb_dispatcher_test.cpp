#include "daemon/host/cli/verb_dispatcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/host/cli/testing/memory_writer.h"
#include "daemon/host/cli/usage.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host::cli {
namespace {

using testing::MemoryWriter;

ParseResult Parse(std::vector<std::string> args) { return DaemonCommandLine::Parse(args); }

class VerbDispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-dispatch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    directory_ = base_ + "/daemon";
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  int Run(const ParseResult& parsed, bool root) {
    return VerbDispatcher::Run(parsed, verbs_, context_, [root] { return root; });
  }
  int KeepInstaller(bool root) {
    return VerbDispatcher::KeepInstaller(
        "/tmp/new.pkg", verbs_, context_, [root] { return root; }, directory_);
  }

  std::string base_, directory_;
  ExternalVerbs verbs_;
  CliRuntime runtime_;
  // These verbs never reach the daemon, the terminal or standard input.
  DaemonCommands commands_{runtime_, CommandEnvironment::System()};
  MemoryWriter out_, err_;
  VerbContext context_{out_, err_, commands_};
};

TEST_F(VerbDispatcherTest, VerbsOfOtherSubsystemsGetWhatTheCommandLineSaid) {
  std::optional<UpdaterRequest> update;
  std::optional<std::optional<std::string>> folder;
  std::optional<std::pair<bool, bool>> uninstall;
  verbs_.Update = [&](VerbContext&, const UpdaterRequest& r) {
    update = r;
    return 7;
  };
  verbs_.SupportFile = [&](VerbContext&, const std::optional<std::string>& f,
                           base::CancellationToken token) {
    EXPECT_FALSE(token.IsCancellationRequested());
    folder = f;
    return 0;
  };
  verbs_.Uninstall = [&](VerbContext&, bool follow, bool reset) {
    uninstall = {follow, reset};
    return 0;
  };
  const std::string hash(64, 'a');
  EXPECT_EQ(Run(Parse({"update", "--version", "1.2.3.4", "--sha256", hash}), true), 7);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->Sha256, hash);

  EXPECT_EQ(Run(Parse({"support-file"}), true), 0);
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, std::nullopt);
  EXPECT_EQ(Run(Parse({"support-file", "/tmp"}), true), 0);
  EXPECT_EQ(*folder, std::optional<std::string>("/tmp"));

  EXPECT_EQ(Run(Parse({"uninstall", "--reset-grants"}), true), 0);
  EXPECT_EQ(uninstall, std::make_pair(false, true));

  // Without root the uninstall verb isn't entered.
  uninstall.reset();
  EXPECT_EQ(Run(Parse({"uninstall"}), false), 4);
  EXPECT_FALSE(uninstall);
  EXPECT_EQ(err_.Text(), "Run this with sudo.\n");
  EXPECT_EQ(out_.Text(), "");
}

TEST_F(VerbDispatcherTest, AVerbNotGivenSaysSoAndUsageGoesToError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"update", "--version", "1.2.3.4", "--sha256", std::string(64, 'b')},
       1,
       "The update verb isn't available in this build yet.\n"},
      {{"support-file"}, 1, "The support-file verb isn't available in this build yet.\n"},
      {{"uninstall"}, 1, "The uninstall verb isn't available in this build yet.\n"},
      {{"keep-installer", "/tmp/a.pkg"},
       1,
       "The keep-installer verb isn't available in this build yet.\n"},
      {{"status", "--verbose"}, 2, std::string(kUsageText)},
  };
  for (const Case& c : cases) {
    MemoryWriter out, err;
    VerbContext context{out, err, commands_};
    EXPECT_EQ(VerbDispatcher::Run(Parse(c.args), verbs_, context, [] { return true; }), c.code)
        << c.args[0];
    EXPECT_EQ(err.Text(), c.error) << c.args[0];
    EXPECT_EQ(out.Text(), "") << c.args[0];
  }
}

TEST_F(VerbDispatcherTest, KeepInstallerWithoutRootTouchesNothing) {
  bool kept = false;
  verbs_.KeepInstalled = [&](std::shared_ptr<SocketDirectory>, const std::string&) { kept = true; };
  EXPECT_EQ(KeepInstaller(false), 4);
  EXPECT_EQ(err_.Text(), "keep-installer runs as root: the pkg's postinstall runs it.\n");
  EXPECT_FALSE(kept);
  EXPECT_FALSE(std::filesystem::exists(directory_));
}

TEST_F(VerbDispatcherTest, KeepInstallerKeepsThePackageInTheDaemonsDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is made root's";
  std::string kept_in;
  std::string kept_path;
  verbs_.KeepInstalled = [&](std::shared_ptr<SocketDirectory> directory, const std::string& pkg) {
    ASSERT_TRUE(directory);
    kept_in = directory->EnsureFolder("updates");
    kept_path = pkg;
  };
  EXPECT_EQ(KeepInstaller(true), 0);
  EXPECT_EQ(out_.Text(),
            "Kept /tmp/new.pkg as the installed version's pkg, for an update to roll back to.\n");
  EXPECT_EQ(err_.Text(), "");
  EXPECT_EQ(kept_path, "/tmp/new.pkg");
  EXPECT_EQ(kept_in, directory_ + "/updates");
  struct stat st {};
  ASSERT_EQ(::stat(directory_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST_F(VerbDispatcherTest, KeepInstallerSaysWhyThePackageWasntKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is made root's";
  verbs_.KeepInstalled = [](std::shared_ptr<SocketDirectory>, const std::string&) {
    throw interop::IoException("The package is empty.");
  };
  EXPECT_EQ(KeepInstaller(true), 1);
  EXPECT_EQ(err_.Text(), "/tmp/new.pkg wasn't kept to roll back to: The package is empty.\n");
  EXPECT_EQ(out_.Text(), "");

  // A daemon directory that can't be made is said the same way.
  MemoryWriter out, err;
  VerbContext context{out, err, commands_};
  std::filesystem::create_directories(base_);
  { std::ofstream(base_ + "/file") << "x"; }
  EXPECT_EQ(VerbDispatcher::KeepInstaller(
                "/tmp/new.pkg", verbs_, context, [] { return true; }, base_ + "/file/daemon"),
            1);
  EXPECT_TRUE(err.Text().starts_with("/tmp/new.pkg wasn't kept to roll back to: ")) << err.Text();
}

}  // namespace
}  // namespace trd::daemon::host::cli
