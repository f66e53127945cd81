// The uninstall verb's decisions and texts, with each step played by the test.
#include "daemon/update/daemon_uninstall.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "daemon/host/interop/failure.h"
#include "daemon/remote/machine_credential.h"
#include "daemon/update/self_uninstall.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = ipc::DaemonDirectoryRemovalOutcome;

struct Lines final : host::logging::TextWriter {
  std::string text;
  void Write(std::string_view t) override { text += t; }
};

const host::AgentVersion kRunning(1, 2, 0, 0);

class DaemonUninstallTest : public ::testing::Test {
 public:
  void SetUp() override {
    failing_phase_.clear();
    daemon_free_ = true;
    credential_fails_ = false;
    installed_ = kRunning;
    dir_ = fs::temp_directory_path() / ("uninstall-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "App.app/Contents/Resources");
    std::ofstream(dir_ / "App.app/Contents/Resources/uninstall.sh") << "exit 0\n";
    for (const char* log : {"a.log", "b.log"}) std::ofstream(dir_ / log) << "x";
    steps_.InstallDirectory = (dir_ / "App.app/Contents").string();
    steps_.PkgInstallDirectory = steps_.InstallDirectory;
    steps_.Logs = {(dir_ / "a.log").string(), (dir_ / "missing.log").string(),
                   (dir_ / "b.log").string()};
    steps_.RunUninstaller = [&](const std::string& script, const std::string& phase) {
      EXPECT_EQ(script, steps_.InstallDirectory + "/Resources/uninstall.sh");
      calls_.push_back(phase);
      return phase == failing_phase_ ? 1 : 0;
    };
    steps_.HoldDaemon = [&]() -> std::optional<ipc::DaemonHold> {
      calls_.push_back("hold daemon");
      if (!daemon_free_) return std::nullopt;
      return ipc::DaemonHold{};
    };
    steps_.DeleteCredential = [&] {
      calls_.push_back("credential");
      if (credential_fails_) throw remote::MachineCredentialStoreException("locked", false);
    };
    steps_.RemoveDaemonDirectory = [&] {
      calls_.push_back("directory");
      return removal_;
    };
    steps_.HoldUpdates = [&]() -> std::optional<UpdatesHold> {
      ++update_tries_;
      if (update_tries_ <= update_busy_tries_) return std::nullopt;
      return UpdatesHold{};
    };
    steps_.Pause = [&](std::chrono::milliseconds span) { paused_ += span; };
    steps_.BundleVersion = [&](const std::string& bundle) {
      EXPECT_EQ(bundle, (dir_ / "App.app").string());
      return installed_;
    };
    steps_.RunInstalled = [&](const std::string& program) {
      calls_.push_back("installed " + program);
      return 7;
    };
    steps_.Running = kRunning;
  }
  void TearDown() override { fs::remove_all(dir_); }

 public:
  int Run(bool follow_update = false, bool reset_grants = false) {
    return DaemonUninstall(steps_, out_, err_, follow_update, reset_grants).Run();
  }

  fs::path dir_;
  DaemonUninstall::Steps steps_;
  Lines out_, err_;
  std::vector<std::string> calls_;
  std::string failing_phase_;
  bool daemon_free_ = true;
  bool credential_fails_ = false;
  Outcome removal_ = Outcome::Removed;
  int update_tries_ = 0;
  int update_busy_tries_ = 0;
  std::chrono::milliseconds paused_{0};
  std::optional<host::AgentVersion> installed_ = kRunning;
};

TEST_F(DaemonUninstallTest, RemovesEverythingInItsOrder) {
  EXPECT_EQ(Run(false, true), 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"--stop", "--reset-grants", "hold daemon",
                                              "credential", "directory", "--remove"}));
  EXPECT_EQ(out_.text,
            "Enrollment removed.\nTovan Remote Desktop was removed from this Mac.\n"
            "Its macOS permissions were removed too.\n");
  EXPECT_EQ(err_.text, "");
  EXPECT_FALSE(fs::exists(dir_ / "a.log"));
  EXPECT_FALSE(fs::exists(dir_ / "b.log"));
}

TEST_F(DaemonUninstallTest, RefusesBeforeAnythingIsRemoved) {
  const struct {
    const char* what;
    std::function<void(DaemonUninstallTest&)> arrange;
    std::string error;
  } cases[] = {
      {"not the package's install",
       [](DaemonUninstallTest& t) { t.steps_.PkgInstallDirectory = "/elsewhere/Contents"; },
       "This daemon isn't the pkg's install (" + (dir_ / "App.app/Contents").string() +
           "): nothing was removed. A development install is removed with "
           "tools/install-macos-dev.sh uninstall.\n"},
      {"no script",
       [](DaemonUninstallTest& t) {
         fs::remove(t.dir_ / "App.app/Contents/Resources/uninstall.sh");
       },
       "Nothing was removed: the uninstaller is missing (" +
           (dir_ / "App.app/Contents/Resources/uninstall.sh").string() +
           "). Generate an install command in Tovan Network and run it, then run uninstall "
           "again.\n"},
      {"version unreadable", [](DaemonUninstallTest& t) { t.installed_.reset(); },
       "Nothing was removed: the installed version couldn't be read (" +
           (dir_ / "App.app").string() +
           "/Contents/Info.plist). Generate an install command in Tovan Network and run it, then "
           "run uninstall again.\n"},
      {"another version",
       [](DaemonUninstallTest& t) { t.installed_ = host::AgentVersion(1, 3, 0, 0); },
       "Version 1.3.0.0 is installed, this is 1.2.0.0: run uninstall again, the installed "
       "version's. Nothing was removed.\n"},
      {"not stopped", [](DaemonUninstallTest& t) { t.failing_phase_ = "--stop"; },
       "Tovan Remote Desktop wasn't stopped, so nothing was removed. Restart the Mac, then run "
       "uninstall again.\n"},
      {"a daemon started by hand", [](DaemonUninstallTest& t) { t.daemon_free_ = false; },
       "Nothing was removed: another Tovan Remote Desktop is running, started by hand. Stop it, "
       "then run uninstall again.\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    calls_.clear();
    out_.text.clear();
    err_.text.clear();
    c.arrange(*this);
    EXPECT_EQ(Run(), 1) << c.what;
    EXPECT_EQ(err_.text, c.error) << c.what;
    EXPECT_TRUE(fs::exists(dir_ / "a.log")) << c.what;
    EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "credential"), 0) << c.what;
    TearDown();
  }
}

TEST_F(DaemonUninstallTest, WaitsAnUpdateOutAtMost65Minutes) {
  update_busy_tries_ = 1000;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(update_tries_, 781);
  EXPECT_EQ(paused_, 65min);
  EXPECT_EQ(out_.text, "An update runs: waiting for it to end, at most 65 minutes.\n");
  EXPECT_EQ(err_.text,
            "An update still runs after 65 minutes: run uninstall again once it has "
            "ended. Nothing was removed.\n");
  EXPECT_TRUE(calls_.empty());

  SetUp();
  update_tries_ = 0;
  update_busy_tries_ = 3;
  out_.text.clear();
  EXPECT_EQ(Run(), 0);
  EXPECT_EQ(update_tries_, 4);
}

TEST_F(DaemonUninstallTest, NamesTheFlagAndFollowsTheInstalledVersion) {
  installed_ = host::AgentVersion(1, 3, 0, 0);
  EXPECT_EQ(Run(false, true), 1);
  EXPECT_NE(err_.text.find("run uninstall --reset-grants again"), std::string::npos) << err_.text;
  err_.text.clear();
  EXPECT_EQ(Run(true, false), 7);
  EXPECT_EQ(out_.text, "Version 1.3.0.0 is installed, this is 1.2.0.0: its own uninstall runs.\n");
  EXPECT_EQ(calls_, (std::vector<std::string>{"installed " + steps_.InstallDirectory +
                                              "/MacOS/TovanRemoteDesktop"}));
}

TEST_F(DaemonUninstallTest, AFailedRemovalKeepsTheRestGoingAndSkipsTheLastPhase) {
  // A log that can't be deleted is named; the other logs still go.
  fs::remove(dir_ / "a.log");
  fs::create_directory(dir_ / "a.log");
  std::ofstream(dir_ / "a.log/inside") << "x";
  credential_fails_ = true;
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(calls_, (std::vector<std::string>{"--stop", "hold daemon", "credential", "directory"}));
  EXPECT_EQ(err_.text, "Enrollment not removed.\n" + (dir_ / "a.log").string() +
                           " couldn't be removed.\nTovan Remote Desktop is stopped, and its files "
                           "are left in place. Restart the Mac, then run uninstall again.\n");
  EXPECT_FALSE(fs::exists(dir_ / "b.log"));
}

TEST_F(DaemonUninstallTest, KeepsAStopBlockAndTellsWhatIsLeftAfterAFailedLastPhase) {
  removal_ = Outcome::StopBlockKept;
  EXPECT_EQ(Run(), 0);
  EXPECT_NE(out_.text.find("Kept the local Stop's block, which still holds, and the directory "
                           "around it: a reinstall within it is declined until it ends.\n"),
            std::string::npos);

  // "--remove" took the app folder with it, then failed.
  calls_.clear();
  out_.text.clear();
  failing_phase_ = "--remove";
  steps_.RunUninstaller = [&](const std::string& /*script*/, const std::string& phase) {
    if (phase == "--remove") fs::remove_all(dir_ / "App.app");
    return phase == failing_phase_ ? 1 : 0;
  };
  EXPECT_EQ(Run(), 1);
  EXPECT_EQ(err_.text,
            "The app's folder is gone, and the uninstaller with it. Remove what is left with sudo: "
            "/Library/LaunchDaemons/com.qk.vrx.remote-desktop.daemon.plist, "
            "/Library/LaunchAgents/com.qk.vrx.remote-desktop.agent.plist, and the receipt "
            "(pkgutil --forget com.qk.vrx.remote-desktop).\n");
}

// The daemon's own start: the installed program with "uninstall" and the flag, only from the
// package's install; the task ends once the started process has (a real process here).
TEST(SelfUninstallTest, StartsTheInstalledProgramAndEndsWithIt) {
  std::vector<std::string> started;
  std::string output;
  const auto start = [&](const std::vector<std::string>& command_line, const std::string& log) {
    started = command_line;
    output = log;
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    return pid;
  };
  SelfUninstall elsewhere("/opt/App.app/Contents", "--reset-grants", start);
  EXPECT_THROW(elsewhere.Started(), host::interop::IoException);
  EXPECT_TRUE(started.empty());

  SelfUninstall installed(DaemonUninstall::kPkgInstallDirectory, "--follow-update", start);
  boost::asio::io_context io;
  SelfUninstall::Begun begun = installed.Begin(io.get_executor());
  EXPECT_EQ(started, (std::vector<std::string>{std::string(DaemonUninstall::kPkgInstallDirectory) +
                                                   "/MacOS/TovanRemoteDesktop",
                                               "uninstall", "--follow-update"}));
  EXPECT_EQ(begun.Output, SelfUninstall::kOutput);
  EXPECT_EQ(output, SelfUninstall::kOutput);
  io.run_for(30s);
  EXPECT_TRUE(begun.Ended.IsDone());
  EXPECT_FALSE(begun.Ended.IsFaulted());
  // Reaped: no child of that id is left.
  EXPECT_EQ(::waitpid(begun.ProcessId, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace trd::daemon::update
