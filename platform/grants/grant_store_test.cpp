#include "platform/grants/grant_store.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/grants/consent_library.h"

namespace trd::platform::grants {
namespace {

class GrantStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the store trusts only root's files";
    char pattern[] = "/tmp/trd-grants-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    chmod(folder_.c_str(), 0755);
    setenv("TRD_GRANTS_DIR", folder_.c_str(), 1);
  }
  void TearDown() override {
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  std::string folder_;
};

TEST_F(GrantStoreTest, ReadsWhatTheAdministratorSet) {
  GrantStore store;
  EXPECT_EQ(store.folder(), folder_);
  EXPECT_FALSE(store.IsGranted(Grant::kScreenRecording));  // nothing set: not granted
  ASSERT_TRUE(store.Set(Grant::kScreenRecording, true));
  ASSERT_TRUE(store.Set(Grant::kAccessibility, false));
  EXPECT_TRUE(store.IsGranted(Grant::kScreenRecording));
  EXPECT_FALSE(store.IsGranted(Grant::kAccessibility));
  EXPECT_FALSE(store.IsGranted(Grant::kRemoteDesktop));
  ASSERT_TRUE(store.Clear(Grant::kScreenRecording));
  EXPECT_FALSE(store.IsGranted(Grant::kScreenRecording));
  // A store whose folder doesn't exist yet makes it on the first Set.
  GrantStore nested(folder_ + "/a/b");
  EXPECT_FALSE(nested.IsGranted(Grant::kAccessibility));
  ASSERT_TRUE(nested.Set(Grant::kAccessibility, true));
  EXPECT_TRUE(nested.IsGranted(Grant::kAccessibility));
}

TEST_F(GrantStoreTest, IgnoresFilesOthersCouldHaveWritten) {
  GrantStore store;
  ASSERT_TRUE(store.Set(Grant::kScreenRecording, true));
  const std::string path = folder_ + "/screen-recording";
  chmod(path.c_str(), 0664);
  EXPECT_FALSE(store.IsGranted(Grant::kScreenRecording));
  chmod(path.c_str(), 0644);
  chown(path.c_str(), 65534, 65534);
  EXPECT_FALSE(store.IsGranted(Grant::kScreenRecording));
  chown(path.c_str(), 0, 0);
  EXPECT_TRUE(store.IsGranted(Grant::kScreenRecording));
  chmod(folder_.c_str(), 0777);
  EXPECT_FALSE(store.IsGranted(Grant::kScreenRecording));
  chmod(folder_.c_str(), 0755);
  // A link is not followed, even to an allowed grant.
  ASSERT_TRUE(store.Set(Grant::kAccessibility, true));
  std::filesystem::create_symlink(folder_ + "/accessibility", folder_ + "/remote-desktop");
  EXPECT_FALSE(store.IsGranted(Grant::kRemoteDesktop));
}

TEST_F(GrantStoreTest, ConsentLibraryAnswersFromTheStoreAndRecordsRequests) {
  GrantStore store;
  void* library = dlopen(ConsentLibraryPath(), RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto preflight =
      reinterpret_cast<TccAccessPreflightFunction>(dlsym(library, "TCCAccessPreflight"));
  auto request = reinterpret_cast<TccAccessRequestFunction>(dlsym(library, "TCCAccessRequest"));
  ASSERT_TRUE(preflight && request);
  EXPECT_NE(preflight("kTCCServiceRemoteDesktop", nullptr), 0);
  ASSERT_TRUE(store.Set(Grant::kRemoteDesktop, true));
  EXPECT_EQ(preflight("kTCCServiceRemoteDesktop", nullptr), 0);
  EXPECT_NE(preflight("kTCCServiceCamera", nullptr), 0);

  bool answered = false;
  request(
      "kTCCServiceRemoteDesktop", nullptr,
      [](void* context, bool) { *static_cast<bool*>(context) = true; }, &answered);
  EXPECT_TRUE(answered);
  EXPECT_EQ(store.RequestCount(Grant::kRemoteDesktop), 1);

  void* preflight_only = dlopen(PreflightOnlyConsentLibraryPath(), RTLD_NOW);
  ASSERT_NE(preflight_only, nullptr) << dlerror();
  EXPECT_NE(dlsym(preflight_only, "TCCAccessPreflight"), nullptr);
  EXPECT_EQ(dlsym(preflight_only, "TCCAccessRequest"), nullptr);
}

}  // namespace
}  // namespace trd::platform::grants
