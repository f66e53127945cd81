#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <boost/json/serialize.hpp>

#include "platform/authorization/authorization_services.h"

namespace trd::platform::authorization {
namespace {

namespace fs = std::filesystem;
constexpr const char* kRight = "com.example.right";

class AuthorizationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/trd-authorization-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  AuthorizationStore Store() { return AuthorizationStore(root_ + "/db", ::geteuid()); }
  std::string root_;
};

TEST_F(AuthorizationStoreTest, ARightIsDefinedByItsRuleAndReadBack) {
  AuthorizationStore store = Store();
  EXPECT_EQ(store.RightGet(kRight), std::nullopt);
  ASSERT_TRUE(store.RightSet(kRight, "authenticate-admin-nonshared"));
  ASSERT_TRUE(store.RightGet(kRight));
  EXPECT_EQ(boost::json::serialize(*store.RightGet(kRight)),
            R"({"class":"rule","rule":["authenticate-admin-nonshared"]})");
  EXPECT_EQ(fs::status(root_ + "/db").permissions(), fs::perms::owner_all);
}

TEST_F(AuthorizationStoreTest, NamesThatArentPlainAreNeverFiles) {
  AuthorizationStore store = Store();
  for (const char* name : {"", "../escape", "a/b", ".hidden", "with space"}) {
    EXPECT_FALSE(store.RightSet(name, "rule")) << name;
    EXPECT_EQ(store.RightGet(name), std::nullopt) << name;
  }
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
}

TEST_F(AuthorizationStoreTest, FilesOthersCanWriteAreNotRead) {
  AuthorizationStore store = Store();
  ASSERT_TRUE(store.RightSet(kRight, "authenticate-admin-nonshared"));
  const std::string file = root_ + "/db/rights/" + kRight;
  ::chmod(file.c_str(), 0620);
  EXPECT_EQ(store.RightGet(kRight), std::nullopt);
  ::chmod(file.c_str(), 0600);
  ::chmod((root_ + "/db").c_str(), 0755);
  EXPECT_EQ(store.RightGet(kRight), std::nullopt);
}

TEST_F(AuthorizationStoreTest, NothingHoldsWithoutARecord) {
  AuthorizationStore store = Store();
  ASSERT_TRUE(store.RightSet(kRight, "authenticate-admin-nonshared"));
  std::vector<uint8_t> form(32, 7);
  EXPECT_FALSE(store.Holds(form, kRight));
  form.resize(31);
  EXPECT_FALSE(store.Holds(form, kRight));
  // Nobody here is an administrator, so nothing is issued whatever the password check says.
  AuthorizationStore yes(root_ + "/db", ::geteuid(), nullptr,
                         [](const std::string&, const std::string&) { return true; });
  EXPECT_THROW(yes.Obtain(kRight, "nobody", "x"), AuthorizationDenied);
  EXPECT_FALSE(fs::exists(root_ + "/db/granted"));
}

}  // namespace
}  // namespace trd::platform::authorization
