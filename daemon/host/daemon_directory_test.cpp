#include "daemon/host/daemon_directory.h"

#include <gtest/gtest.h>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {
namespace {

TEST(InstallLayoutTest, BundleAndPlainFolders) {
  const std::string helper = "Tovan Remote Desktop.app/Contents/MacOS/TovanRemoteDesktopHelper";
  struct Case {
    std::string folder;
    InstallLayout expected;
  };
  const std::string app =
      "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app";
  const Case cases[] = {
      {app + "/Contents/MacOS/",
       {app + "/Contents", "Helpers/" + helper, app + "/Contents/Frameworks"}},
      {app + "/Contents/MacOS",
       {app + "/Contents", "Helpers/" + helper, app + "/Contents/Frameworks"}},
      {"/x/Y.APP/Contents/MacOS",
       {"/x/Y.APP/Contents", "Helpers/" + helper, "/x/Y.APP/Contents/Frameworks"}},
      {"/x/.app/Contents/MacOS", {"/x/.app/Contents/MacOS", helper, "/x/.app/Contents/MacOS"}},
      {"/x/Y.app/contents/MacOS", {"/x/Y.app/contents/MacOS", helper, "/x/Y.app/contents/MacOS"}},
      {"/usr/local/bin", {"/usr/local/bin", helper, "/usr/local/bin"}},
  };
  for (const Case& c : cases) EXPECT_EQ(InstallLayout::Of(c.folder), c.expected) << c.folder;
  EXPECT_THROW(InstallLayout::Of(""), interop::ArgumentException);
  try {
    InstallLayout::Of("relative/MacOS");
    FAIL();
  } catch (const interop::ArgumentException& e) {
    EXPECT_STREQ(e.what(), "The daemon's directory is a full path.");
    EXPECT_EQ(e.ParamName(), "daemonDirectory");
  }
}

}  // namespace
}  // namespace trd::daemon::host
