#include "daemon/host/program.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::host {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// A part that reports its start, then runs until stopped, fails, or fails to start.
class Probe final : public BackgroundService {
 public:
  enum Mode { Run, FailLater, FailStart, FailStop };
  Probe(asio::any_io_executor ex, std::string name, Mode mode, std::vector<std::string>& journal,
        std::promise<void>* running)
      : BackgroundService(std::move(ex)),
        name_(std::move(name)),
        mode_(mode),
        journal_(journal),
        running_(running) {}
  std::string_view Name() const override { return name_; }
  asio::awaitable<void> StartAsync(base::CancellationToken cancel) override {
    journal_.push_back("start " + name_);
    if (mode_ == FailStart) throw interop::InvalidOperationException("It can't start.");
    co_await BackgroundService::StartAsync(cancel);
  }
  asio::awaitable<void> StopAsync(base::CancellationToken cancel) override {
    journal_.push_back("stop " + name_);
    co_await BackgroundService::StopAsync(cancel);
    if (mode_ == FailStop) throw interop::IoException("It can't stop.");
  }

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override {
    if (running_ != nullptr) running_->set_value();
    if (mode_ == FailLater) {
      co_await base::Delay(30ms, stopping);
      throw interop::IoException("The probe broke.");
    }
    co_await base::Delay(1h, stopping);
  }

 private:
  std::string name_;
  Mode mode_;
  std::vector<std::string>& journal_;  // starts and stops run one after another
  std::promise<void>* running_;
};

class RunDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.directory_path = dir_ / "db";
    settings_.directory_owner = ::geteuid();
    settings_.error_fd =
        ::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(settings_.error_fd, 0);
  }
  void TearDown() override { ::close(settings_.error_fd); }
  std::string Errors() const {
    std::ifstream in(dir_ / "stderr");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  DaemonComposition Compose(std::vector<std::pair<std::string, Probe::Mode>> parts,
                            std::promise<void>* running = nullptr) {
    return [this, parts, running](HostContext& c) -> std::shared_ptr<void> {
      EXPECT_EQ(c.directory->Path(), settings_.directory_path);
      for (size_t i = 0; i < parts.size(); ++i) {
        c.host.Add(std::make_shared<Probe>(c.executor, parts[i].first, parts[i].second, journal_,
                                           i + 1 == parts.size() ? running : nullptr));
      }
      return nullptr;
    };
  }

  TempDir dir_;
  DaemonSettings settings_;
  std::vector<std::string> journal_;
};

TEST_F(RunDaemonTest, EachStopSignalStopsCleanlyAndReleasesTheLock) {
  for (int signal : {SIGTERM, SIGINT, SIGQUIT}) {
    SCOPED_TRACE(signal);
    journal_.clear();
    std::promise<void> running;
    std::future<void> started = running.get_future();
    std::thread sender([&] {
      started.wait();
      ::kill(::getpid(), signal);
    });
    int code =
        RunDaemon(Compose({{"First", Probe::Run}, {"Last", Probe::Run}}, &running), settings_);
    sender.join();
    EXPECT_EQ(code, 0);
    EXPECT_THAT(journal_,
                ::testing::ElementsAre("start First", "start Last", "stop Last", "stop First"));
    // The lock is free again at once.
    auto again = SocketDirectory::Open(settings_.directory_path, settings_.directory_owner);
    EXPECT_TRUE(again->TryLock().has_value());
  }
  EXPECT_THAT(Errors(), Not(HasSubstr("The daemon stopped")));
}

TEST_F(RunDaemonTest, ASecondDaemonLeavesTheFirstUntouched) {
  auto first = SocketDirectory::Open(settings_.directory_path, settings_.directory_owner);
  auto lock = first->TryLock();
  ASSERT_TRUE(lock);
  EXPECT_EQ(RunDaemon(Compose({{"Never", Probe::Run}}), settings_), 1);
  EXPECT_EQ(Errors(), "Another daemon is running.\n");
  EXPECT_TRUE(journal_.empty());
  lock.reset();
  EXPECT_TRUE(first->TryLock().has_value());
}

TEST_F(RunDaemonTest, AnUnusableDirectoryOrLockIsOneLineAndExitOne) {
  ASSERT_EQ(::mkdir(settings_.directory_path.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (settings_.directory_path + "/daemon.lock").c_str()), 0);
  EXPECT_EQ(RunDaemon(Compose({{"Never", Probe::Run}}), settings_), 1);
  EXPECT_EQ(Errors(), "The daemon's lock can't be taken: " + settings_.directory_path +
                          "/daemon.lock isn't a file of the daemon's: a SymbolicLink of user " +
                          std::to_string(::geteuid()) + ".\n");
}

TEST_F(RunDaemonTest, ADirectoryThatCantBeMadeIsOneLineAndExitOne) {
  settings_.directory_path = dir_ / "missing/parent/db";
  EXPECT_EQ(RunDaemon(Compose({{"Never", Probe::Run}}), settings_), 1);
  EXPECT_EQ(Errors(), "The daemon's directory can't be made its own: mkdir failed: errno 2.\n");
}

TEST_F(RunDaemonTest, AFailedStopStillStopsTheOthersAndIsOneLine) {
  std::promise<void> running;
  std::future<void> started = running.get_future();
  std::thread sender([&] {
    started.wait();
    ::kill(::getpid(), SIGTERM);
  });
  int code = RunDaemon(
      Compose({{"First", Probe::Run}, {"Stubborn", Probe::FailStop}, {"Last", Probe::Run}},
              &running),
      settings_);
  sender.join();
  EXPECT_EQ(code, 1);
  EXPECT_THAT(journal_, ::testing::ElementsAre("start First", "start Stubborn", "start Last",
                                               "stop Last", "stop Stubborn", "stop First"));
  EXPECT_THAT(Errors(), HasSubstr("\nThe daemon stopped: IoException: It can't stop.\n"));
}

TEST_F(RunDaemonTest, AFailedStartIsOneLineAndTheLaterPartsNeverStart) {
  EXPECT_EQ(
      RunDaemon(Compose({{"First", Probe::Run}, {"Bad", Probe::FailStart}, {"Later", Probe::Run}}),
                settings_),
      1);
  EXPECT_THAT(journal_, ::testing::ElementsAre("start First", "start Bad"));
  EXPECT_THAT(Errors(),
              HasSubstr("The daemon stopped: InvalidOperationException: It can't start.\n"));
}

TEST_F(RunDaemonTest, AFailedBackgroundOperationStopsTheDaemonWithExitOne) {
  EXPECT_EQ(RunDaemon(Compose({{"First", Probe::Run}, {"Broken", Probe::FailLater}}), settings_),
            1);
  EXPECT_THAT(journal_,
              ::testing::ElementsAre("start First", "start Broken", "stop Broken", "stop First"));
  EXPECT_THAT(
      Errors(),
      ::testing::ContainsRegex(
          R"(\+00:00 fail: TovanRemoteDesktop\.Daemon\.ServiceHost\[0\] Broken's background operation failed.* IoException: The probe broke\.)"));
  EXPECT_THAT(Errors(), Not(HasSubstr("The daemon stopped")));
}

}  // namespace
}  // namespace trd::daemon::host
