// The detached start, the updater copy and the daemon's starter, with real processes and files.
#include "daemon/update/daemon_updater_starter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/test_wait.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/socket_directory.h"
#include "daemon/update/detached_process.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::interop::ArgumentException;
using host::interop::IoException;

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class UpdaterStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("updater-start-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "installed.app/Contents/MacOS");
    std::ofstream(dir_ / "installed.app/Contents/MacOS/TovanRemoteDesktop") << "program";
    folder_ = std::make_shared<UpdateFolder>(host::SocketDirectory::Open(dir_ / "db", ::geteuid()),
                                             UpdateFolder::kMaxPackageBytes);
    folder_->EnsureFolder();
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
  std::shared_ptr<UpdateFolder> folder_;
};

TEST_F(UpdaterStartTest, TheDetachedProcessGetsOnlyWhatItIsHanded) {
  const std::string log = (dir_ / "out.log").string();
  base::UniqueDescriptor lock(::open(folder_->Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  // A descriptor the daemon has open without close-on-exec is still not inherited.
  base::UniqueDescriptor null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  base::UniqueDescriptor stray(::dup2(null.Get(), 40));
  std::ofstream(log) << "before\n";
  const pid_t pid = DetachedProcess::Start(
      {"/bin/sh", "-c",
       "echo cwd=$(pwd); env; ls /proc/self/fd; readlink /proc/self/fd/0 /proc/self/fd/1 "
       "/proc/self/fd/3; echo sid=$(cut -d' ' -f6 /proc/self/stat) pid=$$; echo err >&2",
       "a b"},
      log, lock.Get());
  DetachedProcess::Reap(pid).wait();
  const std::string out = Read(log);
  EXPECT_EQ(out.rfind("before\ncwd=/\nPATH=/usr/bin:/bin:/usr/sbin:/sbin\n", 0), 0u) << out;
  EXPECT_NE(out.find("\n0\n1\n2\n3\n"), std::string::npos) << out;  // ls's own 4th is past these
  EXPECT_EQ(out.find("\n40\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/null\n" + log + "\n" + folder_->Lock() + "\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("sid=" + std::to_string(pid) + " pid=" + std::to_string(pid)),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("err\n"), std::string::npos);
  EXPECT_EQ(fs::status(log).permissions(), fs::perms(0644));  // an existing log keeps its mode

  EXPECT_THROW(DetachedProcess::Start({"TovanRemoteDesktop", "update"}, log), ArgumentException);
  EXPECT_THROW(DetachedProcess::Start({}, log), ArgumentException);
  EXPECT_THROW(DetachedProcess::Start({"/bin/true", std::string("a\0b", 3)}, log),
               ArgumentException);
  EXPECT_THROW(DetachedProcess::Start({"/bin/true"}, ""), ArgumentException);
  EXPECT_THROW(DetachedProcess::Start({"/nonexistent/program"}, log), IoException);
}

TEST_F(UpdaterStartTest, TheCopyIsRemovedUnlessItIsTheTeamsSignedDaemon) {
  std::vector<std::vector<std::string>> ran;
  int verify_code = 1;
  UpdaterCopy copy(folder_, (dir_ / "installed.app").string(),
                   [&](const std::string& path, const std::vector<std::string>& arguments) {
                     std::vector<std::string> call{path};
                     call.insert(call.end(), arguments.begin(), arguments.end());
                     ran.push_back(call);
                     if (path == TRD_DITTO_PATH) {
                       fs::copy(arguments[2], arguments[3], fs::copy_options::recursive);
                       return ToolOutput{0, ""};
                     }
                     return ToolOutput{verify_code, ""};
                   });
  fs::create_directories(copy.Path() + "/old");
  try {
    copy.Make();
    ADD_FAILURE() << "an unverified copy was made";
  } catch (const IoException& failure) {
    EXPECT_EQ(std::string(failure.what()),
              "The copy of " + (dir_ / "installed.app").string() +
                  " isn't the team's signed daemon (codesign exited 1).");
  }
  EXPECT_FALSE(fs::exists(copy.Path()));
  ASSERT_EQ(ran.size(), 2u);
  EXPECT_EQ(ran[0], (std::vector<std::string>{TRD_DITTO_PATH, "--noacl", "--noqtn",
                                              (dir_ / "installed.app").string(), copy.Path()}));
  EXPECT_EQ(ran[1], (std::vector<std::string>{
                        TRD_CODESIGN_VERIFY_PATH, "--verify", "--strict", "-R",
                        "=" + std::string(UpdaterCopy::DaemonRequirement()), copy.Path()}));
  verify_code = 0;
  EXPECT_EQ(copy.Make(), copy.Path() + "/Contents/MacOS/TovanRemoteDesktop");
  EXPECT_FALSE(fs::exists(copy.Path() + "/old"));  // made afresh

  UpdaterCopy broken(
      folder_, (dir_ / "missing.app").string(),
      [](const std::string&, const std::vector<std::string>&) { return ToolOutput{}; });
  EXPECT_THROW(broken.Make(), IoException);
  try {
    broken.Make();
  } catch (const IoException& failure) {
    EXPECT_NE(std::string(failure.what()).find("(ditto exited no code: it didn't finish)."),
              std::string::npos);
  }
}

TEST_F(UpdaterStartTest, TheStarterHandsTheLockAndWaitsForItToComeFree) {
  boost::asio::io_context io;
  auto copy = std::make_shared<UpdaterCopy>(
      folder_, (dir_ / "installed.app").string(),
      [](const std::string& path, const std::vector<std::string>& arguments) {
        if (path == TRD_DITTO_PATH)
          fs::copy(arguments[2], arguments[3], fs::copy_options::recursive);
        return ToolOutput{0, ""};
      });
  std::vector<std::string> command;
  std::string log_path;
  pid_t child = 0;
  // The "updater": holds the handed lock until told to let go.
  const fs::path go = dir_ / "go";
  auto spawn = [&](const std::vector<std::string>& line, const std::string& log,
                   std::optional<int> fd) {
    command = line;
    log_path = log;
    child = DetachedProcess::Start(
        {"/bin/sh", "-c", "while [ ! -e " + go.string() + " ]; do sleep 0.05; done"}, log, fd);
    return child;
  };
  DaemonUpdaterStarter starter(
      io.get_executor(), folder_, copy, spawn, [](pid_t pid) { DetachedProcess::Reap(pid); },
      host::SystemClock::Instance());
  const UpdaterRequest request{host::AgentVersion(1, 4, 0, 7), std::string(64, 'a')};
  auto started = boost::asio::co_spawn(io, starter.StartAsync(request), boost::asio::use_future);
  io.run_for(5s);
  io.restart();
  UpdaterStart start = started.get();
  ASSERT_TRUE(start.Started) << start.Problem.value_or("");
  EXPECT_EQ(command,
            (std::vector<std::string>{copy->Path() + "/Contents/MacOS/TovanRemoteDesktop", "update",
                                      "--version", "1.4.0.7", "--sha256", std::string(64, 'a')}));
  EXPECT_EQ(log_path, folder_->PathOf("updater.log"));
  // The daemon's own descriptor is closed: only the updater holds the lock now.
  EXPECT_TRUE(folder_->UpdaterRunning());
  auto second = boost::asio::co_spawn(io, starter.StartAsync(request), boost::asio::use_future);
  io.run_for(2s);
  io.restart();
  UpdaterStart refused = second.get();
  EXPECT_FALSE(refused.Started);
  EXPECT_EQ(refused.Problem, "an update is running already");

  std::ofstream(go) << "";
  const auto ended_at = std::chrono::steady_clock::now();
  std::thread runner([&] { io.run_for(15s); });
  EXPECT_TRUE(base::testing::WaitUntil([&] { return start.Exited->IsDone(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - ended_at, 8s);
  io.stop();
  runner.join();
  EXPECT_FALSE(folder_->UpdaterRunning());
}

}  // namespace
}  // namespace trd::daemon::update
