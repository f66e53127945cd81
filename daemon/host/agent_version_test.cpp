#include "daemon/host/agent_version.h"

#include <gtest/gtest.h>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {
namespace {

TEST(AgentVersionTest, ParsesOnlyTheStrictForm) {
  for (const char* good :
       {"1.2.3.4", "0.0.0.0", "65535.65535.65535.65535", "0.2.3.4", "10.0.0.1"}) {
    auto v = AgentVersion::TryParse(good);
    ASSERT_TRUE(v) << good;
    EXPECT_EQ(v->ToString(), good);
  }
  for (const char* bad :
       {"65536.0.0.0", "01.2.3.4", "123456.0.0.0", " 1.2.3.4", "1.2.3.4 ", "+1.2.3.4",
        "1.2.3.4-beta", "1.2.3", "1.2.3.4.5", "1..3.4", "", "a.b.c.d"}) {
    EXPECT_FALSE(AgentVersion::TryParse(bad)) << bad;
  }
}

TEST(AgentVersionTest, ComparesByValueAndRefusesPartsOutOfRange) {
  EXPECT_GT(AgentVersion(1, 10, 0, 0), AgentVersion(1, 9, 65535, 65535));
  EXPECT_GT(AgentVersion(2, 0, 0, 0), AgentVersion(1, 65535, 65535, 65535));
  EXPECT_EQ(AgentVersion(1, 2, 3, 4), *AgentVersion::TryParse("1.2.3.4"));
  try {
    AgentVersion(0, 0, 70000, 0);
    FAIL();
  } catch (const interop::ArgumentOutOfRangeException& e) {
    EXPECT_EQ(e.ParamName(), "build");
  }
}

TEST(AgentVersionTest, TextFormsCompareAndTheBuildsStamp) {
  EXPECT_EQ(AgentVersion(1, 2, 3, 4).ToBundleVersion(), "1.2.3");
  EXPECT_EQ(AgentVersion().ToString(), "0.0.0.0");
  EXPECT_EQ(AgentVersion(1, 10, 0, 0).CompareTo(AgentVersion(1, 9, 65535, 65535)), 1);
  EXPECT_EQ(AgentVersion(1, 9, 0, 0).CompareTo(AgentVersion(1, 10, 0, 0)), -1);
  EXPECT_EQ(AgentVersion(3, 2, 1, 0).CompareTo(AgentVersion(3, 2, 1, 0)), 0);
  EXPECT_EQ(std::hash<AgentVersion>{}(AgentVersion(1, 2, 3, 4)),
            std::hash<AgentVersion>{}(*AgentVersion::TryParse("1.2.3.4")));

  // The build's own stamp is the project's four-part version.
  EXPECT_EQ(AgentVersion::Of(), AgentVersion::OfStamp(TRD_PROJECT_VERSION, "TovanRemoteDesktop"));
  try {
    AgentVersion::OfStamp("1.2.3", "TovanRemoteDesktop");
    FAIL();
  } catch (const interop::InvalidOperationException& e) {
    EXPECT_STREQ(e.what(), "TovanRemoteDesktop has no four-part file version.");
  }
}

}  // namespace
}  // namespace trd::daemon::host
