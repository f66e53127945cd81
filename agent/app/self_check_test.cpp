#include "agent/app/self_check.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/app/testing/helper_program.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::agent::app {
namespace {

using shared::RemoteDesktopConsent;

SelfCheckReadings Good() {
  SelfCheckReadings r;
  r.effectiveUserID = 0;
  r.processID = 42;
  r.auditSessionID = 7;
  r.consoleAuditSessionID = 7;
  r.responsibleProcessID = 42;
  r.screenRecordingGranted = true;
  r.accessibilityGranted = true;
  r.remoteDesktopConsent = RemoteDesktopConsent::denied;
  return r;
}

TEST(SelfCheckTest, ReportLinesAndResult) {
  auto report = SelfCheck::report(SelfCheck::lines(Good(), SelfCheckFrame::captured(1920, 1080)));
  EXPECT_EQ(report, (std::vector<std::string>{
                        "euid=pass value=0", "audit-session=pass own=7 console=7",
                        "responsible=pass pid=42 own=42", "screen-recording=pass granted",
                        "accessibility=pass granted", "remote-desktop-consent=pass off",
                        "frame=pass 1920x1080", "result=pass"}));
  SelfCheckReadings bad = Good();
  bad.effectiveUserID = 501;
  bad.consoleAuditSessionID.reset();
  bad.responsibleProcessID.reset();
  bad.remoteDesktopConsent = RemoteDesktopConsent::unknown;
  report = SelfCheck::report(SelfCheck::lines(bad, SelfCheckFrame::timedOut()));
  ASSERT_EQ(report.size(), 8u);
  EXPECT_EQ(report[0], "euid=fail value=501");
  EXPECT_EQ(report[1], "audit-session=fail own=7 console=unknown");
  EXPECT_EQ(report[2], "responsible=fail pid=unavailable own=42");
  EXPECT_EQ(report[5], "remote-desktop-consent=fail unreadable");
  EXPECT_EQ(report[6], "frame=fail timed-out");
  EXPECT_EQ(report[7], "result=fail");
}

TEST(SelfCheckTest, ConsoleAuditSessionNeedsTheSessionOnTheConsole) {
  using D = platform::console::SessionDictionary;
  EXPECT_EQ(SystemSelfCheck::consoleAuditSession(std::nullopt), std::nullopt);
  EXPECT_EQ(SystemSelfCheck::consoleAuditSession(D{}), std::nullopt);
  D off{{"kCGSSessionOnConsoleKey", false}, {"kCGSSessionAuditIDKey", int32_t{5}}};
  EXPECT_EQ(SystemSelfCheck::consoleAuditSession(off), std::nullopt);
  D on{{"kCGSSessionOnConsoleKey", true}, {"kCGSSessionAuditIDKey", int32_t{5}}};
  EXPECT_EQ(SystemSelfCheck::consoleAuditSession(on), 5);
  D text{{"kCGSSessionOnConsoleKey", true}, {"kCGSSessionAuditIDKey", std::string("5")}};
  EXPECT_EQ(SystemSelfCheck::consoleAuditSession(text), std::nullopt);
}

TEST(SelfCheckTest, ALateFrameIsTimedOutAndTheReaderCancelled) {
  auto clock = std::make_shared<shared::ManualDeadlineScheduler>(
      shared::UptimeInstant(std::chrono::nanoseconds(1)));
  std::function<void(SelfCheckFrame)> late;
  std::stop_token token;
  std::optional<std::pair<std::vector<std::string>, int32_t>> result;
  SelfCheck::run(
      Good(),
      [&](std::stop_token cancel, std::function<void(SelfCheckFrame)> give) {
        token = cancel;
        late = give;
      },
      clock,
      [&](std::vector<std::string> lines, int32_t code) {
        result = {lines, code};
      });
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_FALSE(result);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->first[6], "frame=fail timed-out");
  EXPECT_EQ(result->second, 1);
  EXPECT_TRUE(token.stop_requested());
  late(SelfCheckFrame::captured(2, 2));
  EXPECT_EQ(result->first[6], "frame=fail timed-out");
}

int ExitCodeOf(const std::optional<int>& status) {
  if (!status || !WIFEXITED(*status)) return -1;
  return WEXITSTATUS(*status);
}

// The program on Xvfb: every check passes for a root agent leading its own
// session in the console's audit session with every grant; it fails from a
// terminal's session.
TEST(SelfCheckProgram, PassesOnlyWhenEveryCheckDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  ASSERT_TRUE(testing::EnterPrivateSystemPaths());
  auto xvfb = platform::screen::testing::XvfbServer::Start(320, 240);
  ASSERT_TRUE(xvfb);
  testing::AllowedGrants grants;
  // An audit session of this test's own, which the console record names.
  { std::ofstream("/proc/self/loginuid") << 0; }
  int64_t session = -1;
  std::ifstream("/proc/self/sessionid") >> session;
  if (session < 0 || session >= 4294967295)
    GTEST_SKIP() << "the kernel keeps no audit sessions here";
  std::ofstream("/run/com.qk.vrx.remote-desktop/console-user")
      << "Name=root\nUID=0\nSession=" << session << "\nSessionInfo=0 " << session << " 1\n";

  // The screen stays as Xvfb started it: the first picture of a static screen
  // at 1 frame per second must come all the same.
  testing::AgentProcess passing({"--self-check"}, xvfb->display(), {grants.environment()}, true);
  EXPECT_EQ(ExitCodeOf(passing.Wait()), 0) << passing.Log();
  const std::string log = passing.Log();
  for (const std::string& line : std::vector<std::string>{
           "SelfCheck  euid=pass value=0",
           "SelfCheck  audit-session=pass own=" + std::to_string(session),
           "SelfCheck  responsible=pass pid=" + std::to_string(passing.pid()),
           "SelfCheck  screen-recording=pass granted", "SelfCheck  accessibility=pass granted",
           "SelfCheck  remote-desktop-consent=pass on", "SelfCheck  frame=pass 320x240",
           "SelfCheck  result=pass"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }

  testing::AgentProcess failing({"--self-check"}, xvfb->display(), {grants.environment()}, false);
  EXPECT_EQ(ExitCodeOf(failing.Wait()), 1) << failing.Log();
  EXPECT_NE(failing.Log().find("SelfCheck  responsible=fail"), std::string::npos);
  EXPECT_NE(failing.Log().find("SelfCheck  result=fail"), std::string::npos);
}

}  // namespace
}  // namespace trd::agent::app
