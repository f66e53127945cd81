#include "daemon/host/standard_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/lib_system.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::host {
namespace {

using interop::FileDescriptor;
using testing::TempDir;
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A log file of `size` bytes opened for appending, as launchd opens the daemon's standard
// error, and a rotation watching it through that descriptor.
struct LogFixture {
  explicit LogFixture(int64_t size, mode_t mode = 0640) {
    path = dir / "com.qk.vrx.remote-desktop.daemon.log";
    FileDescriptor make(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
    ::fchmod(make.Get(), mode);
    if (size > 0) {
      std::string block(1 << 20, 'x');
      for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size())) {
        size_t n = static_cast<size_t>(std::min<int64_t>(left, block.size()));
        interop::LibSystem::WriteAll(make.Get(), block.data(), n);
      }
    }
    fd = FileDescriptor(::open(path.c_str(), O_WRONLY | O_APPEND));
  }
  StandardErrorRotation Rotation() const {
    return StandardErrorRotation({dir / "other.log", path}, fd.Get());
  }

  TempDir dir;
  std::string path;
  FileDescriptor fd;
};

TEST(StandardErrorLogsTest, PreviousFileName) {
  EXPECT_EQ(StandardErrorLogs::PreviousFile(StandardErrorLogs::kPaths[0]),
            "/var/log/com.qk.vrx.remote-desktop.daemon.1.log");
  EXPECT_EQ(StandardErrorLogs::PreviousFile(StandardErrorLogs::kPaths[1]),
            "/var/log/com.qk.vrx.remote-desktop.daemon-dev.1.log");
}

TEST(StandardErrorRotationTest, RotatesAtFourMebibytesExactly) {
  LogFixture below(kRotationSize - 1);
  std::string previous;
  EXPECT_EQ(below.Rotation().RotateIfDue(previous), 1);
  EXPECT_TRUE(previous.empty());

  LogFixture at(kRotationSize, 0640);
  EXPECT_EQ(at.Rotation().RotateIfDue(previous), 2);
  EXPECT_EQ(previous, at.dir / "com.qk.vrx.remote-desktop.daemon.1.log");
  EXPECT_EQ(fs::file_size(previous), static_cast<uintmax_t>(kRotationSize));
  EXPECT_EQ(fs::file_size(at.path), 0u);
  struct stat st {};
  ::stat(at.path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The descriptor now writes to the new file.
  interop::LibSystem::WriteAll(at.fd.Get(), "next\n", 5);
  EXPECT_EQ(Read(at.path), "next\n");
  EXPECT_FALSE(fs::exists(at.path + ".new"));
}

TEST(StandardErrorRotationTest, CutsAnOversizedGenerationAndReplacesLeftovers) {
  LogFixture big(40 << 20);
  std::ofstream(big.path + ".new") << "leftover";
  std::ofstream(big.dir / "com.qk.vrx.remote-desktop.daemon.1.log") << "older";
  std::string previous;
  EXPECT_EQ(big.Rotation().RotateIfDue(previous), 2);
  EXPECT_EQ(fs::file_size(previous), static_cast<uintmax_t>(kPreviousGenerationLimit));
  EXPECT_EQ(fs::file_size(big.path), 0u);
  EXPECT_FALSE(fs::exists(big.path + ".new"));
}

TEST(StandardErrorRotationTest, LeavesAnythingButTheDaemonsLogAlone) {
  LogFixture log(kRotationSize);
  std::string previous;
  // A link in the log's place doesn't match the descriptor.
  std::string moved = log.dir / "moved.log";
  fs::rename(log.path, moved);
  fs::create_symlink(moved, log.path);
  EXPECT_EQ(log.Rotation().RotateIfDue(previous), 0);
  // A descriptor on some other file.
  FileDescriptor null(::open("/dev/null", O_WRONLY));
  EXPECT_EQ(StandardErrorRotation({log.path}, null.Get()).RotateIfDue(previous), 0);
  EXPECT_EQ(fs::file_size(moved), static_cast<uintmax_t>(kRotationSize));
}

TEST(StandardErrorRotationServiceTest, TheNewFilesFirstLineNamesThePreviousOne) {
  LogFixture log(kRotationSize);
  auto writer = std::make_shared<StandardErrorWriter>(log.fd.Get());
  logging::LoggerFactory loggers(std::make_shared<logging::LineSink>(writer));
  asio::io_context io;
  auto rotation =
      std::make_shared<StandardErrorRotation>(std::vector<std::string>{log.path}, log.fd.Get());
  auto service =
      std::make_shared<StandardErrorRotationService>(io.get_executor(), rotation, loggers);
  auto run = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await service->StartAsync({});
        // The first check runs at once; stop after it.
        while (Read(log.path).empty()) co_await base::Delay(std::chrono::milliseconds(5));
        co_await service->StopAsync({});
      },
      asio::use_future);
  io.run();
  run.get();
  std::string first = Read(log.path);
  EXPECT_THAT(
      first,
      ::testing::MatchesRegex(
          ".* info: TovanRemoteDesktop\\.Daemon\\.StandardErrorRotationService\\[1501\\] .*" +
          std::string("com\\.qk\\.vrx\\.remote-desktop\\.daemon\\.1\\.log") + ".*\n"));
  EXPECT_FALSE(service->Failed());
}

}  // namespace
}  // namespace trd::daemon::host
