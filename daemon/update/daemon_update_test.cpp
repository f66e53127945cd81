// The update verb's two roles over a real updates folder: the start from the installed bundle,
// and the copy's run with the lock it was handed.
#include "daemon/update/daemon_update.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon/host/socket_directory.h"
#include "daemon/update/update_record.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Lines final : host::logging::TextWriter {
  std::string text;
  void Write(std::string_view t) override { text += t; }
};

struct Events final : IUpdateLog {
  std::vector<std::string> names;
  void LogStarting(const AgentVersion&, const AgentVersion&) override {
    names.push_back("Starting");
  }
  void LogIncomingMissing() override { names.push_back("IncomingMissing"); }
  void IncomingRejected(InstallerVerdict, const InstallerFacts&) override {
    names.push_back("Rejected");
  }
  void RollbackUnavailable(std::optional<InstallerVerdict>,
                           const std::optional<InstallerFacts>&) override {
    names.push_back("RollbackUnavailable");
  }
  void InstallerExited(const AgentVersion&, const InstallerResult&,
                       std::chrono::duration<double>) override {
    names.push_back("InstallerExited");
  }
  void LogRunning(const AgentVersion&, double) override { names.push_back("Running"); }
  void LogNotRunning(const AgentVersion&, double) override { names.push_back("NotRunning"); }
  void RollbackRejected(InstallerVerdict, const InstallerFacts&) override {
    names.push_back("RollbackRejected");
  }
  void Finished(const UpdateResult&) override { names.push_back("Finished"); }
  void LogSuperseded(const AgentVersion&) override { names.push_back("Superseded"); }
  void NotHandedTheLock() override { names.push_back("NotHandedTheLock"); }
  void Broke(const std::exception_ptr&) override { names.push_back("Broke"); }
  void NotRecorded(const std::exception_ptr&) override { names.push_back("NotRecorded"); }
  void LogJobStarted(const std::string& job) override { names.push_back("JobStarted " + job); }
  void LogJobNotStarted(const std::string& job) override {
    names.push_back("JobNotStarted " + job);
  }
};

struct Daemon final : IPkgInstaller, IDaemonStatus {
  AgentVersion answers{1, 2, 0, 0};
  std::optional<AgentVersion> after_install;
  InstallerResult Run(const std::string&, std::chrono::milliseconds) override {
    if (after_install) answers = *after_install;
    return {true, 0};
  }
  std::optional<pb::StatusResponse> Query() override {
    pb::StatusResponse status;
    status.set_agent_version(answers.ToString());
    return status;
  }
};

struct InstantTime final : IUpdateTime {
  std::chrono::steady_clock::time_point now{};
  std::chrono::steady_clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds span) override { now += span; }
};

const UpdaterRequest kRequest{AgentVersion(1, 3, 0, 0), std::string(64, 'a')};

class DaemonUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("daemon-update-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "installed.app");
    folder_ = std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::geteuid()),
                                             UpdateFolder::kMaxPackageBytes);
    folder_->EnsureFolder();
  }
  void TearDown() override { fs::remove_all(dir_); }

  int Start(std::optional<pb::UpdateHoldOutcome> held, bool copy_made = true) {
    UpdaterCopy copy(folder_, (dir_ / "installed.app").string(),
                     [&](const std::string&, const std::vector<std::string>&) {
                       return copy_made ? ToolOutput{0, ""} : ToolOutput{1, ""};
                     });
    return DaemonUpdate::Start(
        *folder_, copy, kRequest, out_, err_, [&] { return held; },
        [&](const std::vector<std::string>& line, const std::string&, std::optional<int> fd) {
          spawned_ = line;
          handed_ = fd;
          return pid_t{4242};
        });
  }

  int RunCopy(int descriptor) {
    std::ofstream(folder_->PathOf("incoming.pkg")) << "new";
    return DaemonUpdate::RunCopy(
        folder_, kRequest, events_, daemon_, daemon_,
        [] {
          return std::vector<std::pair<std::string, bool>>{
              {"system/com.qk.vrx.remote-desktop.daemon", true},
              {"loginwindow/7/com.qk.vrx.remote-desktop.agent", false}};
        },
        descriptor, AgentVersion(1, 2, 0, 0), time_,
        [](const PkgFile&) {
          return InstallerFacts{3, std::string(64, 'a'), SignatureStatus::Valid, "QK7VRX4D2M",
                                AgentVersion(1, 3, 0, 0)};
        });
  }

  fs::path dir_;
  std::shared_ptr<UpdateFolder> folder_;
  Lines out_, err_;
  std::vector<std::string> spawned_;
  std::optional<int> handed_;
  Events events_;
  Daemon daemon_;
  InstantTime time_;
};

TEST_F(DaemonUpdateTest, StartsTheCopyWithTheLockAndSaysWhere) {
  EXPECT_EQ(Start(pb::UPDATE_HOLD_OUTCOME_HELD), 0);
  EXPECT_EQ(out_.text,
            "New sessions are held off while the update runs.\nThe update to 1.3.0.0 "
            "runs as process 4242. Its log: " +
                folder_->PathOf("updater.log") +
                "; installer's: " + folder_->PathOf("installer.log") + ".\n");
  EXPECT_EQ(spawned_[1], "update");
  ASSERT_TRUE(handed_);
  // The test's spawn kept no copy of the descriptor: the lock is free again.
  EXPECT_FALSE(folder_->UpdaterRunning());

  out_.text.clear();
  EXPECT_EQ(Start(std::nullopt), 0);
  EXPECT_EQ(out_.text.rfind("The daemon didn't answer, so new sessions aren't held off while the "
                            "update runs.\n",
                            0),
            0u);
}

TEST_F(DaemonUpdateTest, StartsNothingWhenItMayNot) {
  EXPECT_EQ(Start(pb::UPDATE_HOLD_OUTCOME_SESSION_CONNECTED), 1);
  EXPECT_EQ(err_.text,
            "A remote session is connected: run update again once it has ended. "
            "Nothing was started.\n");
  EXPECT_TRUE(spawned_.empty());
  err_.text.clear();
  EXPECT_EQ(Start(pb::UPDATE_HOLD_OUTCOME_HELD, false), 1);
  EXPECT_EQ(err_.text,
            "The update to 1.3.0.0 wasn't started. Restart the Mac, then run update again.\n");
  err_.text.clear();
  std::optional<UpdateLock> held = folder_->TryLock();
  EXPECT_EQ(Start(pb::UPDATE_HOLD_OUTCOME_HELD), 1);
  EXPECT_EQ(err_.text, "An update is running already; nothing was started.\n");
}

TEST_F(DaemonUpdateTest, TheCopyRunsOnlyWithTheHandedLockAndAlwaysRecordsAndStartsJobs) {
  // Not handed the lock: a descriptor that isn't "updater.lock", or none.
  base::UniqueDescriptor other(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(RunCopy(other.Get()), 1);
  EXPECT_EQ(RunCopy(77), 1);
  EXPECT_EQ(events_.names, (std::vector<std::string>{"NotHandedTheLock", "NotHandedTheLock"}));
  EXPECT_FALSE(fs::exists(folder_->PathOf("last-update")));

  const auto hand = [&] {
    int fd = ::open(folder_->Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  };
  const auto record = [&] { return UpdateRecordFile(folder_).TryRead(); };
  events_.names.clear();
  daemon_.after_install = AgentVersion(1, 3, 0, 0);
  EXPECT_EQ(RunCopy(hand()), 0);
  ASSERT_TRUE(record());
  EXPECT_EQ(record()->Outcome, pb::UPDATE_OUTCOME_INSTALLED);
  EXPECT_EQ(events_.names.back(), "JobNotStarted loginwindow/7/com.qk.vrx.remote-desktop.agent");
  EXPECT_FALSE(folder_->UpdaterRunning());  // the adopted lock ended with the run

  // A run that doesn't install exits 1, and still records and starts the jobs.
  events_.names.clear();
  daemon_.answers = AgentVersion(1, 2, 0, 0);
  daemon_.after_install = AgentVersion(1, 4, 0, 0);
  EXPECT_EQ(RunCopy(hand()), 1);
  EXPECT_EQ(record()->Outcome, pb::UPDATE_OUTCOME_SUPERSEDED);
  EXPECT_EQ(events_.names[events_.names.size() - 2],
            "JobStarted system/com.qk.vrx.remote-desktop.daemon");

  // A record that can't be written changes no exit code.
  events_.names.clear();
  daemon_.answers = AgentVersion(1, 2, 0, 0);
  daemon_.after_install = AgentVersion(1, 3, 0, 0);
  fs::remove(folder_->PathOf("last-update"));
  fs::create_directory(folder_->PathOf("last-update"));
  EXPECT_EQ(RunCopy(hand()), 0);
  EXPECT_NE(std::find(events_.names.begin(), events_.names.end(), "NotRecorded"),
            events_.names.end());
}

TEST_F(DaemonUpdateTest, TheVerbRunsByWhereItRunsFrom) {
  const DaemonUpdate::Parts parts{
      [] { return std::optional(pb::UPDATE_HOLD_OUTCOME_HELD); },
      [this]() -> std::unique_ptr<IDaemonStatus> { return std::make_unique<Daemon>(); },
      [] { return std::vector<std::pair<std::string, bool>>{}; },
      [](const std::vector<std::string>&, const std::string&, std::optional<int>) { return 1; }};
  const std::string db = (dir_ / "db").string();
  const std::string installed = (dir_ / "installed.app").string();
  const auto run = [&](bool root, std::optional<std::string> executable) {
    return DaemonUpdate::Run(kRequest, out_, err_, root, executable, parts, db, installed);
  };
  EXPECT_EQ(run(false, installed + "/Contents/MacOS/TovanRemoteDesktop"), 4);
  EXPECT_EQ(err_.text, "Run this with sudo.\n");
  if (::geteuid() != 0) GTEST_SKIP() << "the daemon directory is root's";
  err_.text.clear();
  EXPECT_EQ(run(true, std::nullopt), 1);
  EXPECT_NE(err_.text.find("where Tovan Remote Desktop runs from couldn't be read"),
            std::string::npos);
  err_.text.clear();
  fs::create_directories(dir_ / "Other.app/Contents/MacOS");
  EXPECT_EQ(run(true, (dir_ / "Other.app/Contents/MacOS/TovanRemoteDesktop").string()), 1);
  EXPECT_EQ(err_.text, "update runs from the installed bundle, " + installed + ", not " +
                           (dir_ / "Other.app").string() + ".\n");
  // As the copy, without the lock handed as descriptor 3: it does nothing.
  out_.text.clear();
  fs::create_directories(folder_->PathOf("updater.app/Contents/MacOS"));
  EXPECT_EQ(run(true, folder_->PathOf("updater.app/Contents/MacOS/TovanRemoteDesktop")), 1);
  EXPECT_NE(out_.text.find("[1814] This copy runs only as the installed bundle's update starts it"),
            std::string::npos)
      << out_.text;
  EXPECT_FALSE(fs::exists(folder_->PathOf("last-update")));
}

}  // namespace
}  // namespace trd::daemon::update
