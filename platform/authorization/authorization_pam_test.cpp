// Authorizations obtained by an administrator's password, checked through PAM against the
// private account files that testing/with_test_accounts.sh mounts (their accounts and
// passwords come in the environment), recorded in the default root-only database.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "platform/authorization/authorization_services.h"
#include "platform/authorization/testing/run_with_input.h"

namespace trd::platform::authorization {
namespace {

const char* g_tool = nullptr;
constexpr const char* kRight = "com.qk.vrx.remote-desktop.uninstall";

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Runs the tool with `input` on its standard input, as `uid`; (exit code, standard output).
std::pair<int, std::string> Tool(const std::vector<std::string>& args, const std::string& input,
                                 uid_t uid = 0) {
  std::vector<std::string> argv{g_tool};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunWithInput(argv, input, uid);
}

class AuthorizationPamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("TRD_TEST_ADMIN").empty()) GTEST_SKIP() << "needs the test accounts";
    std::filesystem::remove_all(AuthorizationStore::kDefaultFolder);
    ASSERT_TRUE(store_.RightSet(kRight, AuthorizationStore::kAdministratorRule));
  }
  AuthorizationStore store_;
  const std::string admin_ = Env("TRD_TEST_ADMIN");
  const std::string admin_password_ = Env("TRD_TEST_ADMIN_PASSWORD");
  const std::string user_ = Env("TRD_TEST_USER");
  const std::string user_password_ = Env("TRD_TEST_USER_PASSWORD");
};

TEST_F(AuthorizationPamTest, AnAdministratorsPasswordObtainsTheRightForItsLifetime) {
  ASSERT_TRUE(AuthorizationStore::IsAdministrator(admin_));
  ExternalForm form = store_.Obtain(kRight, admin_, admin_password_, std::chrono::seconds(60));
  EXPECT_TRUE(store_.Holds(form, kRight));
  EXPECT_FALSE(store_.Holds(form, "com.qk.vrx.remote-desktop.other"));
  AuthorizationStore later(AuthorizationStore::kDefaultFolder, 0, [] {
    return std::chrono::system_clock::now() + std::chrono::seconds(61);
  });
  EXPECT_FALSE(later.Holds(form, kRight));
}

TEST_F(AuthorizationPamTest, NoWrongPasswordNonAdministratorOrOtherRuleObtainsIt) {
  EXPECT_THROW(store_.Obtain(kRight, admin_, "wrong"), AuthorizationDenied);
  EXPECT_THROW(store_.Obtain(kRight, admin_, ""), AuthorizationDenied);
  EXPECT_FALSE(AuthorizationStore::IsAdministrator(user_));
  EXPECT_TRUE(AuthorizationStore::CheckPassword(user_, user_password_));
  EXPECT_THROW(store_.Obtain(kRight, user_, user_password_), AuthorizationDenied);
  ASSERT_TRUE(store_.RightSet(kRight, "allow"));
  EXPECT_THROW(store_.Obtain(kRight, admin_, admin_password_), AuthorizationDenied);
  EXPECT_FALSE(
      std::filesystem::exists(std::string(AuthorizationStore::kDefaultFolder) + "/granted"));
}

TEST_F(AuthorizationPamTest, TheToolIssuesTheExternalFormToRootForAnAdministrator) {
  auto [code, out] = Tool({"--right", kRight, "--user", admin_}, admin_password_ + "\n");
  ASSERT_EQ(code, 0);
  ASSERT_TRUE(std::regex_match(out, std::regex("[0-9a-f]{64}\n"))) << out;
  EXPECT_TRUE(store_.Holds(FromHex(out), kRight));

  EXPECT_EQ(Tool({"--right", kRight, "--user", admin_}, "wrong\n").first, 1);
  EXPECT_EQ(Tool({"--right", kRight, "--user", admin_}, admin_password_ + "\n",
                 static_cast<uid_t>(std::stoul(Env("TRD_TEST_ADMIN_UID"))))
                .first,
            1);
  EXPECT_EQ(Tool({"--right", kRight}, "").first, 64);
}

}  // namespace
}  // namespace trd::platform::authorization

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) trd::platform::authorization::g_tool = argv[1];
  return RUN_ALL_TESTS();
}
