#include "daemon/host/socket_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon::host {
namespace {

using interop::ArgumentException;
using interop::FileKind;
using interop::IoException;
using ::testing::HasSubstr;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr uint32_t kOwner = 0;
constexpr uint32_t kOther = 65534;

struct RuleCase {
  FileKind kind;
  uint32_t owner;
  uint32_t mode;
  SocketDirectoryAction directory;
  SocketDirectoryAction folder;
};

TEST(SocketPathsTest, DirectoryAndFolderRules) {
  using enum SocketDirectoryAction;
  const RuleCase cases[] = {
      {FileKind::Directory, kOwner, 0755, Keep, SetMode},
      {FileKind::Directory, kOwner, 0700, SetMode, Keep},
      {FileKind::Directory, kOwner, 0775, SetMode, Replace},
      {FileKind::Directory, kOwner, 0777, SetMode, Replace},
      {FileKind::Directory, kOwner, 0770, SetMode, Replace},
      {FileKind::Directory, kOwner, 0500, SetMode, SetMode},
      {FileKind::Directory, kOwner, 01755, SetMode, SetMode},
      {FileKind::Directory, kOther, 0755, Replace, Replace},
      {FileKind::SymbolicLink, kOwner, 0755, Replace, Replace},
      {FileKind::Other, kOwner, 0700, Replace, Replace},
      {FileKind::Socket, kOwner, 0755, Replace, Replace},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::oct << c.mode << " kind " << int(c.kind));
    EXPECT_EQ(SocketPaths::Check(c.kind, c.owner, c.mode, kOwner), c.directory);
    EXPECT_EQ(SocketPaths::CheckFolder(c.kind, c.owner, c.mode, kOwner), c.folder);
  }
}

class SocketDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own and chown files";
    path_ = parent_ / "com.qk.vrx.remote-desktop";
  }
  // The names in the parent folder that were moved aside.
  std::vector<std::string> Replaced(const std::string& folder, const std::string& name) const {
    std::vector<std::string> found;
    std::regex pattern(name + R"(\.replaced-[0-9a-f]{16})");
    for (const auto& e : fs::directory_iterator(folder)) {
      std::string n = e.path().filename().string();
      if (std::regex_match(n, pattern)) found.push_back(n);
    }
    return found;
  }
  static struct stat Lstat(const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st;
  }

  TempDir parent_;
  std::string path_;
};

TEST_F(SocketDirectoryTest, MakesAMissingDirectoryWithMode0755) {
  auto dir = SocketDirectory::Open(path_, kOwner);
  EXPECT_EQ(dir->Path(), path_);
  EXPECT_EQ(dir->ExpectedOwner(), kOwner);
  struct stat st = Lstat(path_);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(Replaced(parent_.Path(), "com.qk.vrx.remote-desktop").empty());
}

TEST_F(SocketDirectoryTest, MovesAsideWhatIsntTheDaemonsNeverDeleting) {
  struct Setup {
    const char* what;
    std::function<bool(const std::string&)> make;  // false: not possible here
  };
  const Setup setups[] = {
      {"link", [](const std::string& p) { return ::symlink("/tmp", p.c_str()) == 0; }},
      {"file", [](const std::string& p) { return bool(std::ofstream(p) << "keep me"); }},
      {"foreign owner",
       [](const std::string& p) {
         return ::mkdir(p.c_str(), 0755) == 0 && ::chown(p.c_str(), kOther, kOther) == 0;
       }},
      {"acl",
       [](const std::string& p) {
         return ::mkdir(p.c_str(), 0755) == 0 && testing::AddNamedUserAcl(p);
       }},
  };
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.what);
    TempDir parent;
    std::string path = parent / "d";
    if (!s.make(path)) continue;
    auto dir = SocketDirectory::Open(path, kOwner);
    struct stat st = Lstat(path);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, kOwner);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Replaced(parent.Path(), "d").size(), 1u);
  }
}

TEST_F(SocketDirectoryTest, RepairsTheModeInPlaceKeepingContent) {
  ASSERT_EQ(::mkdir(path_.c_str(), 0777), 0);
  ::chmod(path_.c_str(), 0777);
  std::ofstream(path_ + "/kept") << "x";
  auto dir = SocketDirectory::Open(path_, kOwner);
  EXPECT_EQ(Lstat(path_).st_mode & 07777, 0755u);
  EXPECT_TRUE(fs::exists(path_ + "/kept"));
}

TEST_F(SocketDirectoryTest, GivesUpWhenEveryPassFindsSomethingForeign) {
  // Expecting another owner, every directory this process makes is foreign.
  try {
    SocketDirectory::Open(path_, kOther);
    FAIL();
  } catch (const IoException& e) {
    EXPECT_EQ(std::string(e.what()),
              path_ + " keeps being replaced by something that isn't the daemon's.");
  }
  // Passes alternate between making a directory and moving it aside.
  EXPECT_EQ(Replaced(parent_.Path(), "com.qk.vrx.remote-desktop").size(), 2u);
}

TEST_F(SocketDirectoryTest, EnsureFolderRulesAndNames) {
  auto dir = SocketDirectory::Open(path_, kOwner);
  EXPECT_EQ(dir->EnsureFolder("audit"), path_ + "/audit");
  EXPECT_EQ(Lstat(path_ + "/audit").st_mode & 07777, 0700u);

  ::chmod((path_ + "/audit").c_str(), 0500);
  dir->EnsureFolder("audit");
  EXPECT_EQ(Lstat(path_ + "/audit").st_mode & 07777, 0700u);
  EXPECT_TRUE(Replaced(path_, "audit").empty());

  ::chmod((path_ + "/audit").c_str(), 0770);
  std::ofstream(path_ + "/audit/record") << "x";
  dir->EnsureFolder("audit");
  EXPECT_EQ(Lstat(path_ + "/audit").st_mode & 07777, 0700u);
  auto aside = Replaced(path_, "audit");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(path_ + "/" + aside[0] + "/record"));

  ASSERT_EQ(::symlink("/tmp", (path_ + "/logs").c_str()), 0);
  dir->EnsureFolder("logs");
  EXPECT_TRUE(S_ISDIR(Lstat(path_ + "/logs").st_mode));

  for (const char* bad : {".", "..", "a/b", "/x"}) {
    try {
      dir->EnsureFolder(bad);
      ADD_FAILURE() << bad;
    } catch (const ArgumentException& e) {
      EXPECT_STREQ(e.what(), "A folder is a plain name in the directory.");
      EXPECT_EQ(e.ParamName(), "name");
    }
  }
  EXPECT_THROW(dir->EnsureFolder(std::string_view("a\0b", 3)), ArgumentException);
  EXPECT_THROW(dir->EnsureFolder(""), ArgumentException);
}

TEST_F(SocketDirectoryTest, LockIsExclusiveAndReleasedOnClose) {
  auto dir = SocketDirectory::Open(path_, kOwner);
  auto first = dir->TryLock();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(Lstat(path_ + "/daemon.lock").st_mode & 07777, 0600u);
  auto other = SocketDirectory::Open(path_, kOwner);
  EXPECT_FALSE(other->TryLock().has_value());
  first.reset();
  EXPECT_TRUE(other->TryLock().has_value());
}

TEST_F(SocketDirectoryTest, LockRefusesWhatIsntTheDaemonsFile) {
  auto dir = SocketDirectory::Open(path_, kOwner);
  ASSERT_EQ(::symlink("/etc/passwd", (path_ + "/daemon.lock").c_str()), 0);
  try {
    dir->TryLock();
    FAIL();
  } catch (const IoException& e) {
    EXPECT_EQ(std::string(e.what()),
              path_ + "/daemon.lock isn't a file of the daemon's: a SymbolicLink of user 0.");
  }
  ::unlink((path_ + "/daemon.lock").c_str());
  ASSERT_EQ(::mkdir((path_ + "/daemon.lock").c_str(), 0700), 0);
  EXPECT_THROW(dir->TryLock(), IoException);
  ::rmdir((path_ + "/daemon.lock").c_str());
  std::ofstream(path_ + "/daemon.lock");
  ::chown((path_ + "/daemon.lock").c_str(), kOther, kOther);
  try {
    dir->TryLock();
    FAIL();
  } catch (const IoException& e) {
    EXPECT_THAT(e.what(), HasSubstr("a Other of user 65534."));
  }
}

TEST_F(SocketDirectoryTest, OpenExistingNeverCreatesOrRepairs) {
  EXPECT_EQ(SocketDirectory::OpenExisting(path_, kOwner), nullptr);
  EXPECT_FALSE(fs::exists(path_));
  ASSERT_EQ(::mkdir(path_.c_str(), 0775), 0);
  ::chmod(path_.c_str(), 0775);
  try {
    SocketDirectory::OpenExisting(path_, kOwner);
    FAIL();
  } catch (const IoException& e) {
    EXPECT_EQ(std::string(e.what()),
              path_ + " isn't the daemon's own: user 0, mode 775, or with an access control list.");
  }
  EXPECT_EQ(Lstat(path_).st_mode & 07777, 0775u);
  ::chmod(path_.c_str(), 0700);
  EXPECT_NE(SocketDirectory::OpenExisting(path_, kOwner), nullptr);
}

}  // namespace
}  // namespace trd::daemon::host
