#include "platform/keychain/keychain.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace trd::platform::keychain {
namespace {

namespace fs = std::filesystem;

class KeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "trd-keychain-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ + "/Library/Keychains/System.keychain";
    ASSERT_EQ(Keychain::Open(path_, keychain_, "daemon"), KeychainStatus::Success);
  }
  void TearDown() override {
    keychain_.reset();
    fs::remove_all(root_);
  }
  std::string Data(const ItemQuery& q) {
    base::SecretBytes data;
    const KeychainStatus s = keychain_->CopyData(q, data);
    return s == KeychainStatus::Success ? std::string(data.View()) : std::string(Name(s));
  }
  std::vector<std::string> Files() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(path_)) names.push_back(e.path().filename());
    return names;
  }

  static std::span<const uint8_t> Bytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  }

  std::string root_, path_;
  std::unique_ptr<Keychain> keychain_;
  const ItemQuery item_{"com.qk.vrx.remote-desktop.daemon", "machine-credential"};
};

TEST_F(KeychainTest, AddCopyUpdateDelete) {
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Data(item_), "ItemNotFound");
  EXPECT_EQ(keychain_->Update(item_, Bytes("x")), KeychainStatus::ItemNotFound);
  ASSERT_EQ(keychain_->Add(item_, "label", Bytes("first")), KeychainStatus::Success);
  EXPECT_EQ(keychain_->Add(item_, "label", Bytes("again")), KeychainStatus::DuplicateItem);
  EXPECT_EQ(Data(item_), "first");
  ASSERT_EQ(keychain_->Update(item_, Bytes(std::string("se\0cond", 7))), KeychainStatus::Success);
  EXPECT_EQ(Data(item_), std::string("se\0cond", 7));
  // One file, mode 0600, no temporary left behind; another handle of the same program reads it.
  ASSERT_EQ(Files().size(), 1u);
  ASSERT_EQ(::stat((path_ + "/" + Files()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::unique_ptr<Keychain> again;
  ASSERT_EQ(Keychain::Open(path_, again, "daemon"), KeychainStatus::Success);
  base::SecretBytes data;
  EXPECT_EQ(again->CopyData(item_, data), KeychainStatus::Success);
  EXPECT_EQ(keychain_->Delete(item_), KeychainStatus::Success);
  EXPECT_EQ(keychain_->Delete(item_), KeychainStatus::ItemNotFound);
  EXPECT_TRUE(Files().empty());
}

TEST_F(KeychainTest, LockedKeychainAllowsNothing) {
  ASSERT_EQ(keychain_->Add(item_, "label", Bytes("kept")), KeychainStatus::Success);
  ASSERT_EQ(keychain_->SetLocked(true), KeychainStatus::Success);
  uint32_t status = 99;
  ASSERT_EQ(keychain_->GetStatus(status), KeychainStatus::Success);
  EXPECT_EQ(status & kUnlockedStatus, 0u);
  EXPECT_EQ(Data(item_), "InteractionNotAllowed");
  EXPECT_EQ(keychain_->Update(item_, Bytes("x")), KeychainStatus::InteractionNotAllowed);
  EXPECT_EQ(keychain_->Delete(item_), KeychainStatus::InteractionNotAllowed);
  ASSERT_EQ(keychain_->SetLocked(false), KeychainStatus::Success);
  ASSERT_EQ(keychain_->GetStatus(status), KeychainStatus::Success);
  EXPECT_EQ(status & kUnlockedStatus, kUnlockedStatus);
  EXPECT_EQ(Data(item_), "kept");
}

TEST_F(KeychainTest, AnotherProgramsItemIsNotGivenOut) {
  ASSERT_EQ(keychain_->AddAs(item_, "label", Bytes("theirs"), "/usr/bin/other"),
            KeychainStatus::Success);
  EXPECT_EQ(Data(item_), "InteractionNotAllowed");
  // It can be replaced, but stays theirs; and it can be deleted.
  EXPECT_EQ(keychain_->Update(item_, Bytes("mine")), KeychainStatus::Success);
  EXPECT_EQ(Data(item_), "InteractionNotAllowed");
  EXPECT_EQ(keychain_->Delete(item_), KeychainStatus::Success);
}

TEST_F(KeychainTest, FilesTheStoreDidNotWriteAreRefused) {
  ASSERT_EQ(keychain_->Add(item_, "label", Bytes("kept")), KeychainStatus::Success);
  const std::string file = path_ + "/" + Files()[0];
  ::chmod(file.c_str(), 0644);
  EXPECT_EQ(Data(item_), "AuthFailed");
  ::chmod(file.c_str(), 0600);
  { std::ofstream(file, std::ios::app) << "tail"; }
  EXPECT_EQ(Data(item_), "AuthFailed");
  fs::remove(file);
  fs::create_symlink("/etc/passwd", file);
  EXPECT_EQ(Data(item_), "AuthFailed");
}

TEST_F(KeychainTest, AFolderOthersCanEnterIsNoKeychain) {
  keychain_.reset();
  ::chmod(path_.c_str(), 0755);
  std::unique_ptr<Keychain> opened;
  EXPECT_EQ(Keychain::Open(path_, opened, "daemon"), KeychainStatus::NoSuchKeychain);
  EXPECT_EQ(opened, nullptr);
  fs::remove_all(path_);
  fs::create_directory_symlink(root_, path_);
  EXPECT_EQ(Keychain::Open(path_, opened, "daemon"), KeychainStatus::NoSuchKeychain);
}

}  // namespace
}  // namespace trd::platform::keychain
