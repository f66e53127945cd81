// The companion app's install check on a real folder (a tmpfs of the test's own mount
// namespace) with the property-list tool's stand-in, and the series of looks.
#include "daemon/update/endpoint_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/host/testing/temp_dir.h"
#include "daemon/update/testing/applications_folder.h"

namespace trd::daemon::update {
namespace {

namespace fs = std::filesystem;

::testing::Environment* const kMounts =
    ::testing::AddGlobalTestEnvironment(new testing::PrivateMounts);

class EndpointInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::getuid() != 0) GTEST_SKIP() << "needs root: the folder must be root's";
  }
  EndpointPresence Look() const {
    EndpointInstall::Where where;
    where.folder = applications_.Path();
    where.plutil = TRD_PLUTIL_PATH;
    where.run = [](const std::string& path, const std::vector<std::string>& arguments) {
      return SystemTool::Run(path, arguments);
    };
    return EndpointInstall::Look(where);
  }
  void Mode(mode_t mode, gid_t group = 0) const {
    ASSERT_EQ(::chown(applications_.Path().c_str(), 0, group), 0);
    ASSERT_EQ(::chmod(applications_.Path().c_str(), mode), 0);
  }

  testing::ApplicationsFolder applications_;
};

TEST_F(EndpointInstallTest, OnlyAFolderNobodyElseCanChangeIsTrusted) {
  EXPECT_TRUE(applications_.Private());
  EXPECT_EQ(Look(), EndpointPresence::Absent);
  applications_.MakeApp("Tovan Endpoint.app", "com.qk.vrx.standard-desktop");
  EXPECT_EQ(Look(), EndpointPresence::Present);

  const std::vector<uint32_t> groups = EndpointInstall::DefaultGroups();
  const struct {
    mode_t mode;
    gid_t group;
    uid_t owner;
    EndpointPresence presence;
  } cases[] = {
      {0775, 0, 0, EndpointPresence::Present},
      {0755, 20, 0, EndpointPresence::Present},     // another group, but it can't write
      {0775, 20, 0, EndpointPresence::Unknown},     // another group that can write
      {0757, 0, 0, EndpointPresence::Unknown},      // others can write
      {0755, 0, 65534, EndpointPresence::Unknown},  // not root's
  };
  for (const auto& c : cases) {
    ASSERT_EQ(::chown(applications_.Path().c_str(), c.owner, c.group), 0);
    ASSERT_EQ(::chmod(applications_.Path().c_str(), c.mode), 0);
    EXPECT_EQ(Look(), c.presence) << std::oct << c.mode << " group " << std::dec << c.group
                                  << " owner " << c.owner;
  }
  if (groups.size() > 1) {
    Mode(0775, groups[1]);  // the administrators' group may write
    EXPECT_EQ(Look(), EndpointPresence::Present);
  }
  Mode(0775);
  if (host::testing::AddNamedUserAcl(applications_.Path())) {
    EXPECT_EQ(Look(), EndpointPresence::Unknown);  // an allow entry for some user
  }
}

TEST_F(EndpointInstallTest, OnlyAPlainFolderWithTheCompanionsIdentifierIsPresent) {
  applications_.MakeApp("Elsewhere.app", "com.qk.vrx.standard-desktop");
  fs::create_directory_symlink(applications_.Path() + "/Elsewhere.app",
                               applications_.Path() + "/Tovan Endpoint.app");
  EXPECT_EQ(Look(), EndpointPresence::Unknown);  // a link to a real app
  fs::remove(applications_.Path() + "/Tovan Endpoint.app");

  std::ofstream(applications_.Path() + "/Tovan Endpoint.app") << "a file";
  EXPECT_EQ(Look(), EndpointPresence::Unknown);
  fs::remove(applications_.Path() + "/Tovan Endpoint.app");

  applications_.MakeApp("Tovan Endpoint.app", "com.example.impostor");
  EXPECT_EQ(Look(), EndpointPresence::Unknown);
  fs::remove(applications_.Path() + "/Tovan Endpoint.app/Contents/Info.plist");
  EXPECT_EQ(Look(), EndpointPresence::Unknown);  // the tool can't read it

  EndpointInstall::Where missing;
  missing.folder = applications_.Path() + "/missing";
  EXPECT_EQ(EndpointInstall::Look(missing), EndpointPresence::Unknown);
}

TEST(EndpointRemovalTest, RemovalOnlyAfterSevenMissingLooksOfAnAppSeenAndSessionsHeld) {
  using P = EndpointPresence;
  using S = EndpointRemovalStep;
  int asked = 0;
  bool held = false;
  const auto hold = [&] {
    ++asked;
    return held;
  };

  EndpointRemoval never(false);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(never.Look(P::Absent, hold), S::Nothing);

  EndpointRemoval removal(false);
  EXPECT_EQ(removal.Look(P::Present, hold), S::FirstSeen);
  EXPECT_EQ(removal.Look(P::Present, hold), S::Nothing);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(removal.Look(P::Absent, hold), S::Nothing);
  EXPECT_EQ(asked, 0);
  // Sessions can't be held: every further missing look asks again, at a count of 7.
  EXPECT_EQ(removal.Look(P::Absent, hold), S::Nothing);
  EXPECT_EQ(removal.Look(P::Absent, hold), S::Nothing);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(removal.Missing(), 7);
  held = true;
  EXPECT_EQ(removal.Look(P::Absent, hold), S::Remove);

  // A present or unknown look restarts the count.
  for (P between : {P::Present, P::Unknown}) {
    EndpointRemoval again(true);
    for (int i = 0; i < 6; ++i) again.Look(P::Absent, hold);
    EXPECT_EQ(again.Look(between, hold), S::Nothing);
    EXPECT_EQ(again.Missing(), 0);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(again.Look(P::Absent, hold), S::Nothing);
    EXPECT_EQ(again.Look(P::Absent, hold), S::Remove);
  }
}

}  // namespace
}  // namespace trd::daemon::update
