#include "platform/files/file_watcher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "base/test_wait.h"

namespace trd::platform::files {
namespace {

namespace fs = std::filesystem;

using base::testing::kGenerous;

class Notices {
 public:
  std::function<void()> Callback() {
    return [this] {
      std::lock_guard lock(mutex_);
      ++count_;
      changed_.notify_all();
    };
  }
  int Count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // True once more than `seen` notices came.
  bool After(int seen) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGenerous, [&] { return count_ > seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class FileWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-watch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  static void Write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }
  fs::path root_;
};

TEST_F(FileWatcherTest, EachKindOfChangeToTheFileIsNoticed) {
  Notices notices;
  const fs::path file = root_ / "record";
  auto watcher = FileWatcher::Start(file.string(), notices.Callback(), {});
  ASSERT_NE(watcher, nullptr);

  struct Step {
    const char* what;
    std::function<void()> act;
  } steps[] = {
      {"made and written", [&] { Write(file, "one"); }},
      {"written again", [&] { Write(file, "two"); }},
      {"replaced by a rename",
       [&] {
         Write(root_ / "record.part", "three");
         fs::rename(root_ / "record.part", file);
       }},
      {"its mode changed", [&] { ::chmod(file.c_str(), 0600); }},
      {"renamed away", [&] { fs::rename(file, root_ / "elsewhere"); }},
      {"renamed back", [&] { fs::rename(root_ / "elsewhere", file); }},
      {"deleted", [&] { fs::remove(file); }},
  };
  for (const Step& step : steps) {
    int seen = notices.Count();
    step.act();
    EXPECT_TRUE(notices.After(seen)) << step.what;
  }
}

TEST_F(FileWatcherTest, AFolderMadeLaterIsWatchedOnlyWhenAskedFor) {
  const fs::path folder = root_ / "run";
  const fs::path file = folder / "record";
  FileWatcher::StartFailure failure = FileWatcher::StartFailure::kNone;
  Notices notices;
  EXPECT_EQ(FileWatcher::Start(file.string(), notices.Callback(), {}, &failure), nullptr);
  EXPECT_EQ(failure, FileWatcher::StartFailure::kNoFolder);

  auto watcher =
      FileWatcher::Start(file.string(), notices.Callback(),
                         {.folder_may_come_later = true, .thread_name = "watch-test"}, &failure);
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(failure, FileWatcher::StartFailure::kNone);

  int seen = notices.Count();
  fs::create_directory(folder);
  ASSERT_TRUE(notices.After(seen)) << "the folder's coming is a change";
  seen = notices.Count();
  Write(file, "x");
  ASSERT_TRUE(notices.After(seen)) << "the file in the new folder";

  // Removed and made again: the new folder is watched.
  seen = notices.Count();
  fs::remove_all(folder);
  ASSERT_TRUE(notices.After(seen)) << "the folder's removal";
  fs::create_directory(folder);
  seen = notices.Count();
  Write(file, "y");
  EXPECT_TRUE(notices.After(seen)) << "the file in the folder made again";

  // Replaced by a rename: the folder that took the name is watched, not the one moved away.
  fs::create_directory(root_ / "next");
  fs::rename(folder, root_ / "old");
  seen = notices.Count();
  fs::rename(root_ / "next", folder);
  ASSERT_TRUE(notices.After(seen)) << "the folder renamed into place";
  seen = notices.Count();
  Write(file, "z");
  EXPECT_TRUE(notices.After(seen)) << "the file in the folder renamed into place";
}

TEST_F(FileWatcherTest, ItCanBeDroppedFromItsOwnCallback) {
  const fs::path file = root_ / "record";
  std::unique_ptr<FileWatcher> watcher;
  std::mutex mutex;
  std::condition_variable dropped;
  bool done = false;
  watcher = FileWatcher::Start(file.string(),
                               [&] {
                                 std::lock_guard lock(mutex);
                                 watcher.reset();
                                 done = true;
                                 dropped.notify_all();
                               },
                               {});
  ASSERT_NE(watcher, nullptr);
  Write(file, "x");
  std::unique_lock lock(mutex);
  EXPECT_TRUE(dropped.wait_for(lock, kGenerous, [&] { return done; }));
}

}  // namespace
}  // namespace trd::platform::files
