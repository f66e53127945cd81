#include "daemon/host/child_logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/test_wait.h"
#include "daemon/host/standard_error.h"
#include "daemon/host/testing/memory_sink.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::host {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

class ChildLogFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { directory_ = SocketDirectory::Open(parent_ / "d", ::geteuid()); }
  static void Fill(const std::string& path, int64_t size) {
    std::ofstream(path).close();
    fs::resize_file(path, static_cast<uintmax_t>(size));
  }
  TempDir parent_;
  std::shared_ptr<SocketDirectory> directory_;
};

TEST_F(ChildLogFolderTest, NamesAndPaths) {
  ChildLogFolder folder(directory_);
  EXPECT_EQ(folder.FileFor(ChildLog::Helper), parent_ / "d/logs/helper.log");
  EXPECT_EQ(folder.PreviousFileFor(ChildLog::Indicator), parent_ / "d/logs/indicator.1.log");
  EXPECT_THROW(ChildLogs::Name(static_cast<ChildLog>(7)), interop::ArgumentOutOfRangeException);
  EXPECT_THROW(ChildLogFolder(nullptr), interop::ArgumentException);
}

TEST_F(ChildLogFolderTest, OpensForAppendingAndKeepsOneGeneration) {
  ChildLogFolder folder(directory_);
  auto first = folder.OpenForChild(ChildLog::Helper);
  ASSERT_TRUE(first);
  struct stat st {};
  ::stat(folder.FileFor(ChildLog::Helper).c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::stat(folder.Folder().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::fcntl(first->Get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(::fcntl(first->Get(), F_GETFL) & (O_APPEND | O_NONBLOCK), O_APPEND);
  interop::LibSystem::WriteAll(first->Get(), "one\n", 4);
  first.reset();
  auto again = folder.OpenForChild(ChildLog::Helper);
  interop::LibSystem::WriteAll(again->Get(), "two\n", 4);
  EXPECT_EQ(fs::file_size(folder.FileFor(ChildLog::Helper)), 8u);

  // 5 MiB over 40 MiB: the current one moves over the old one, a new empty one opens.
  Fill(folder.FileFor(ChildLog::Helper), 5 << 20);
  Fill(folder.PreviousFileFor(ChildLog::Helper), 40 << 20);
  auto rotated = folder.OpenForChild(ChildLog::Helper);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(fs::file_size(folder.PreviousFileFor(ChildLog::Helper)), 5u << 20);
  EXPECT_EQ(fs::file_size(folder.FileFor(ChildLog::Helper)), 0u);

  // A previous generation over 32 MiB is cut when the current one stays.
  Fill(folder.PreviousFileFor(ChildLog::Indicator), 40 << 20);
  ASSERT_TRUE(folder.OpenForChild(ChildLog::Indicator));
  EXPECT_EQ(fs::file_size(folder.PreviousFileFor(ChildLog::Indicator)),
            static_cast<uintmax_t>(kPreviousGenerationLimit));
}

TEST_F(ChildLogFolderTest, ALinkInPlaceOfTheLogGivesNone) {
  ChildLogFolder folder(directory_);
  directory_->EnsureFolder("logs");
  std::string target = parent_ / "elsewhere";
  std::ofstream(target) << "keep";
  fs::create_symlink(target, folder.FileFor(ChildLog::Helper));
  EXPECT_FALSE(folder.OpenForChild(ChildLog::Helper));
  EXPECT_EQ(fs::file_size(target), 4u);
  try {
    ChildLogFolder::OpenAppendOnly(folder.FileFor(ChildLog::Helper), ::geteuid());
    FAIL();
  } catch (const interop::IoException& e) {
    EXPECT_EQ(std::string(e.what()), folder.FileFor(ChildLog::Helper) + " is a link.");
  }
}

// Whatever stands in the log's place that isn't a regular file of the daemon's gives none at
// once, with a warning, and is left as it was.
TEST_F(ChildLogFolderTest, AnythingButTheDaemonsOwnFileGivesNoneWithoutBlocking) {
  auto sink = std::make_shared<testing::MemorySink>();
  ChildLogFolder folder(directory_,
                        logging::LoggerFactory(sink).CreateLogger(ChildLogFolder::kCategory));
  directory_->EnsureFolder("logs");
  const std::string log = folder.FileFor(ChildLog::Helper);
  struct Case {
    const char* name;
    std::function<void()> make;
    bool needs_root;
  };
  interop::FileDescriptor reader;
  const Case cases[] = {
      {"a FIFO nobody reads", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }, false},
      {"a FIFO with a reader",
       [&] {
         ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
         reader = interop::FileDescriptor(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
         ASSERT_TRUE(reader);
       },
       false},
      {"a directory", [&] { fs::create_directory(log); }, false},
      {"another user's file",
       [&] {
         std::ofstream(log).close();
         ASSERT_EQ(::chown(log.c_str(), 65534, 65534), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove_all(log);
    c.make();
    fs::file_type before = fs::symlink_status(log).type();
    auto opening =
        std::async(std::launch::async, [&] { return folder.OpenForChild(ChildLog::Helper); });
    if (opening.wait_for(base::testing::kGenerous) != std::future_status::ready) {
      // Let the blocked open go before failing.
      interop::FileDescriptor(::open(log.c_str(), O_RDONLY | O_NONBLOCK));
      FAIL() << "the open blocked";
    }
    EXPECT_FALSE(opening.get());
    EXPECT_EQ(fs::symlink_status(log).type(), before);
    reader.Reset();
  }
  const std::vector<std::string> lines = sink->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(),
              ::testing::HasSubstr("warn: TovanRemoteDesktop.Daemon.ChildLogFolder[0] The helper's "
                                   "log " +
                                   log + " can't be opened; the helper starts without it."));
  EXPECT_EQ(lines.size(), ::geteuid() == 0 ? 4u : 3u);
}

}  // namespace
}  // namespace trd::daemon::host
