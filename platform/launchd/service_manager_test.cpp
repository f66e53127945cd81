#include "platform/launchd/service_manager.h"

#include <gtest/gtest.h>

namespace trd::platform::launchd {
namespace {

TEST(ServiceManagerTest, GuiTargetsNameAUserAndOneLabel) {
  EXPECT_EQ(GuiTarget::Parse("gui/501/com.example.job"), (GuiTarget{501, "com.example.job"}));
  EXPECT_EQ(GuiTarget::Parse("gui/501/com.example.job")->Text(), "gui/501/com.example.job");
  for (const char* bad : {"gui/501", "gui/501/", "gui/x/job", "gui/-1/job", "system/job",
                          "gui/501/a/b", "loginwindow/88/job"}) {
    EXPECT_EQ(GuiTarget::Parse(bad), std::nullopt) << bad;
  }
}

TEST(ServiceManagerTest, AnswersCarryTheExitCodeAndTheText) {
  ServiceManagerAnswer answer{113, "Could not find service.\nsecond line\n"};
  EXPECT_EQ(DecodeAnswer(EncodeAnswer(answer)), answer);
  EXPECT_EQ(DecodeAnswer("0\n"), (ServiceManagerAnswer{0, ""}));
  EXPECT_EQ(DecodeAnswer("no code"), std::nullopt);
  EXPECT_EQ(AskServiceManager("print gui/1/x", "/nonexistent/launchd.sock"), std::nullopt);
}

}  // namespace
}  // namespace trd::platform::launchd
