// The uninstall's hold and removal of the daemon directory, on real folders.
#include "daemon/ipc/daemon_directory_removal.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::ipc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Outcome = DaemonDirectoryRemovalOutcome;

void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  if (!fs::exists(fs::symlink_status(dir))) return names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    names.insert(fs::relative(e.path(), dir).string());
  }
  return names;
}

class DaemonDirectoryRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(Dir());
    fs::permissions(Dir(), fs::perms(0755));
    Write(Dir() + "/daemon.lock", "");
    fs::create_directory(Dir() + "/updates");
    fs::permissions(Dir() + "/updates", fs::perms(0700));
    Write(Dir() + "/updates/last-update", "Installed\n");
    Write(temp_ / "outside", "keep me");
    fs::create_symlink(temp_ / "outside", Dir() + "/link");
  }
  std::string Dir() const { return temp_ / "daemon"; }
  Outcome Remove() { return DaemonDirectoryRemoval::Remove(Dir(), ::geteuid(), now_); }

  host::testing::TempDir temp_;
  remote::UtcTime now_ = std::chrono::system_clock::now();
};

TEST_F(DaemonDirectoryRemovalTest, RemovesTheDirectoryButNeverWhatALinkPointsTo) {
  EXPECT_EQ(Remove(), Outcome::Removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(Dir())));
  EXPECT_TRUE(fs::exists(temp_ / "outside"));
  EXPECT_EQ(Remove(), Outcome::Absent);
  std::optional<DaemonHold> hold = DaemonDirectoryRemoval::HoldDaemon(Dir(), ::geteuid());
  ASSERT_TRUE(hold);
  EXPECT_TRUE(hold->HoldsNothing());
}

TEST_F(DaemonDirectoryRemovalTest, KeepsAStopBlockOnlyWhileItHolds) {
  const struct {
    const char* what;
    std::string block;
    Outcome outcome;
  } cases[] = {
      {"two minutes ahead", remote::RoundTripText(now_ + 2min), Outcome::StopBlockKept},
      {"not a time", "soon", Outcome::StopBlockKept},
      {"past", remote::RoundTripText(now_ - 1min), Outcome::Removed},
  };
  for (const auto& c : cases) {
    fs::remove_all(Dir());
    SetUp();
    Write(Dir() + "/local-stop", c.block);
    fs::permissions(Dir() + "/local-stop", fs::perms(0600));
    EXPECT_EQ(Remove(), c.outcome) << c.what;
    if (c.outcome == Outcome::StopBlockKept) {
      EXPECT_EQ(Listing(Dir()), std::set<std::string>{"local-stop"}) << c.what;
    } else {
      EXPECT_FALSE(fs::exists(Dir())) << c.what;
    }
  }
}

TEST_F(DaemonDirectoryRemovalTest, LeavesWhatIsntTheDaemonsInPlace) {
  // A directory writable by its group, or a link in its place, is never entered.
  fs::permissions(Dir(), fs::perms(0775));
  EXPECT_EQ(Remove(), Outcome::NotTheDaemons);
  EXPECT_TRUE(DaemonDirectoryRemoval::HoldDaemon(Dir(), ::geteuid())->HoldsNothing());
  EXPECT_TRUE(fs::exists(Dir() + "/daemon.lock"));
  fs::permissions(Dir(), fs::perms(0755));
  fs::create_directory_symlink(Dir(), temp_ / "daemon-link");
  EXPECT_EQ(DaemonDirectoryRemoval::Remove(temp_ / "daemon-link", ::geteuid(), now_),
            Outcome::NotTheDaemons);
  EXPECT_TRUE(fs::exists(Dir() + "/daemon.lock"));

  // A folder inside it that isn't the daemon's stays with what it holds; the rest goes.
  fs::create_directory(Dir() + "/logs");
  Write(Dir() + "/logs/foreign", "x");
  fs::permissions(Dir() + "/logs", fs::perms(0777));
  EXPECT_EQ(Remove(), Outcome::NotTheDaemons);
  EXPECT_EQ(Listing(Dir()), (std::set<std::string>{"logs", "logs/foreign"}));
  if (::geteuid() == 0) {
    fs::permissions(Dir() + "/logs", fs::perms(0700));
    ASSERT_EQ(::chown((Dir() + "/logs").c_str(), 65534, 65534), 0);
    EXPECT_EQ(Remove(), Outcome::NotTheDaemons);
    EXPECT_EQ(Listing(Dir()), (std::set<std::string>{"logs", "logs/foreign"}));
  }
}

TEST_F(DaemonDirectoryRemovalTest, TheHoldIsTheDaemonsLock) {
  std::optional<DaemonHold> hold = DaemonDirectoryRemoval::HoldDaemon(Dir(), ::geteuid());
  ASSERT_TRUE(hold && !hold->HoldsNothing());
  // Another open file of the lock (a daemon starting) can't take it while the hold lasts.
  base::UniqueDescriptor other(::open((Dir() + "/daemon.lock").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_NE(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(DaemonDirectoryRemoval::HoldDaemon(Dir(), ::geteuid()));
  hold.reset();
  EXPECT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), 0);
  EXPECT_FALSE(DaemonDirectoryRemoval::HoldDaemon(Dir(), ::geteuid()));
}

}  // namespace
}  // namespace trd::daemon::ipc
