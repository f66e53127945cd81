#include "platform/console/console_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace trd::platform::console {
namespace {

class FileConsoleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-console-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/console-user";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void Write(const std::string& text, mode_t mode = 0644) {
    std::ofstream(path_) << text;
    ASSERT_EQ(::chmod(path_.c_str(), mode), 0);
  }
  std::string dir_, path_;
};

TEST_F(FileConsoleStoreTest, MissingFileIsTheLoginWindow) {
  FileConsoleStore store(path_, ::geteuid());
  EXPECT_EQ(store.ReadConsoleUser().status, ConsoleReadStatus::kNoRecord);
}

TEST_F(FileConsoleStoreTest, ReadsTheSignedInUser) {
  Write("Name=alice\nUID=1000\nSession=7\nSessionInfo=1000 7 1\nSessionInfo=1001 9 0\n");
  FileConsoleStore store(path_, ::geteuid());
  ConsoleReading r = store.ReadConsoleUser();
  ASSERT_EQ(r.status, ConsoleReadStatus::kRecord) << r.failure;
  EXPECT_EQ(r.record.name, "alice");
  EXPECT_EQ(r.record.user_id, 1000u);
  EXPECT_EQ(r.record.audit_session_id, 7);
  ASSERT_EQ(r.record.sessions.size(), 2u);
  EXPECT_EQ(r.record.sessions[1], (ConsoleSessionEntry{1001, 9, false}));
}

TEST_F(FileConsoleStoreTest, UntrustedFilesAreFailures) {
  Write("Name=alice\nUID=1000\n", 0666);
  EXPECT_EQ(FileConsoleStore(path_, ::geteuid()).ReadConsoleUser().status,
            ConsoleReadStatus::kFailed);
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  // Owned by someone other than the expected owner.
  EXPECT_EQ(FileConsoleStore(path_, ::geteuid() + 1).ReadConsoleUser().status,
            ConsoleReadStatus::kFailed);
  // A link to a trusted file is not followed.
  std::string link = dir_ + "/link";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  EXPECT_EQ(FileConsoleStore(link, ::geteuid()).ReadConsoleUser().status,
            ConsoleReadStatus::kFailed);
}

TEST(FileConsoleStoreParse, BadLines) {
  for (const char* text : {"UID=abc\n", "UID=-1\n", "Session=1x\n", "SessionInfo=1 2\n",
                           "SessionInfo=1 2 3\n", "just words\n"}) {
    EXPECT_EQ(FileConsoleStore::Parse(text).status, ConsoleReadStatus::kFailed) << text;
  }
  EXPECT_EQ(FileConsoleStore::Parse("# nobody\n\n").status, ConsoleReadStatus::kNoRecord);
  EXPECT_EQ(FileConsoleStore::Parse("Future=1\nUID=5\n").record.user_id, 5u);
}

TEST(FakeConsoleStore, HoldsWhatItWasGiven) {
  FakeConsoleStore fake;
  EXPECT_EQ(fake.ReadConsoleUser().status, ConsoleReadStatus::kNoRecord);
  fake.SetSignedIn("bob", 501, 100007);
  ConsoleReading r = fake.ReadConsoleUser();
  EXPECT_EQ(r.status, ConsoleReadStatus::kRecord);
  EXPECT_EQ(r.record.audit_session_id, 100007);
  fake.SetFailing("broken");
  EXPECT_EQ(fake.ReadConsoleUser().failure, "broken");
  EXPECT_EQ(fake.reads(), 3);
}

}  // namespace
}  // namespace trd::platform::console
