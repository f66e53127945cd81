#include "platform/console/session_dictionary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>

namespace trd::platform::console {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("console-session-" + std::to_string(getpid()) + "-" +
                                               std::to_string(reinterpret_cast<uintptr_t>(this)));
  Folder() { fs::create_directories(path); }
  ~Folder() { fs::remove_all(path); }
};

template <class T>
T Get(const SessionDictionary& d, std::string_view key) {
  return std::any_cast<T>(d.find(key)->second);
}

TEST(ScreenLockStoreTest, ReadsWhatRootWrote) {
  Folder folder;
  ScreenLockStore store((folder.path / "screen-lock").string());
  EXPECT_EQ(store.ReadLocked(), false);  // no file
  ASSERT_TRUE(store.WriteLocked(true));
  EXPECT_EQ(store.ReadLocked(), true);
  ASSERT_TRUE(store.WriteLocked(false));
  EXPECT_EQ(store.ReadLocked(), false);
  std::ofstream(store.path()) << "maybe\n";
  EXPECT_EQ(store.ReadLocked(), std::nullopt);
  std::ofstream(store.path()) << "locked\n";
  fs::permissions(store.path(), fs::perms::others_write, fs::perm_options::add);
  EXPECT_EQ(store.ReadLocked(), std::nullopt);
}

TEST(ConsoleSessionDictionaryTest, DescribesTheLoginWindowAndTheSignedInSession) {
  Folder folder;
  auto console = std::make_shared<FakeConsoleStore>();
  auto lock = std::make_shared<ScreenLockStore>((folder.path / "screen-lock").string());
  ConsoleSessionDictionary source(console, lock);
  console->SetLoginWindow();
  auto d = source.CurrentDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ(Get<std::string>(*d, kUserNameKey), "root");
  EXPECT_TRUE(Get<bool>(*d, kOnConsoleKey));
  EXPECT_FALSE(Get<bool>(*d, kScreenIsLockedKey));
  // The record under the login window's own name describes the login window too.
  console->SetSignedIn("loginwindow", 0, 0);
  d = source.CurrentDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ(Get<std::string>(*d, kUserNameKey), "root");
  EXPECT_TRUE(Get<bool>(*d, kOnConsoleKey));
  console->SetSignedIn("alice", 1000, 7);
  lock->WriteLocked(true);
  d = source.CurrentDictionary();
  ASSERT_TRUE(d);
  EXPECT_EQ(Get<std::string>(*d, kUserNameKey), "alice");
  EXPECT_EQ(Get<int32_t>(*d, kAuditIdKey), 7);
  EXPECT_TRUE(Get<bool>(*d, kScreenIsLockedKey));
  console->SetFailing("unreadable");
  EXPECT_EQ(source.CurrentDictionary(), std::nullopt);
}

TEST(SignInSessionDictionaryTest, OnTheConsoleOnlyWhenTheRecordNamesThisSignIn) {
  Folder folder;
  auto console = std::make_shared<FakeConsoleStore>();
  auto lock = std::make_shared<ScreenLockStore>((folder.path / "screen-lock").string());
  auto onConsole = [&](uint32_t user, std::optional<int32_t> session) -> std::optional<bool> {
    const auto d = SignInSessionDictionary(console, lock, user, session).CurrentDictionary();
    if (!d) return std::nullopt;
    return Get<bool>(*d, kOnConsoleKey);
  };
  console->SetSignedIn("alice", 1000, 7);
  EXPECT_EQ(onConsole(1000, 7), true);
  EXPECT_EQ(onConsole(1000, std::nullopt), true);  // a session the kernel doesn't know
  EXPECT_EQ(onConsole(1000, 8), false);            // another sign-in of the same user
  EXPECT_EQ(onConsole(1001, 7), false);            // another user has the console
  console->SetLoginWindow();
  EXPECT_EQ(onConsole(1000, 7), false);
  console->SetFailing("unreadable");
  EXPECT_EQ(onConsole(1000, 7), std::nullopt);
}

TEST(ScreenLockNoticesTest, ReportsEachChangeOfState) {
  Folder folder;
  auto lock = std::make_shared<ScreenLockStore>((folder.path / "screen-lock").string());
  lock->WriteLocked(false);
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> seen;
  auto notices = ScreenLockNotices::Start(lock, [&](bool locked) {
    std::lock_guard g(m);
    seen.push_back(locked);
    cv.notify_all();
  });
  ASSERT_TRUE(notices);
  lock->WriteLocked(true);
  lock->WriteLocked(true);
  {
    std::unique_lock l(m);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return !seen.empty(); });
  }
  lock->WriteLocked(false);
  std::unique_lock l(m);
  cv.wait_for(l, std::chrono::seconds(5), [&] { return seen.size() >= 2; });
  EXPECT_EQ(seen, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace trd::platform::console
