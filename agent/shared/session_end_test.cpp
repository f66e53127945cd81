#include "agent/shared/session_end.h"

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

TEST(SessionEndTest, ExitCodes) {
  EXPECT_EQ(ExitCode(SessionEnd::closed), HelperExitCode::serviceClosed);
  EXPECT_EQ(ExitCode(SessionEnd::refused), HelperExitCode::serviceClosed);
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::untrustedServer)), 3);
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::noService)), 4);
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::disconnected)), 1);
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::accessDenied)), 5);
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::versionMismatch)), 6);
  EXPECT_EQ(RawValue(ExitCode(SessionEnd::protocolViolation)), 7);
  EXPECT_EQ(HelperExitCodeFromRaw(7), HelperExitCode::protocolViolation);
  EXPECT_EQ(HelperExitCodeFromRaw(8), std::nullopt);
  EXPECT_EQ(HelperExitCodeFromRaw(-1), std::nullopt);
  EXPECT_EQ(Name(SessionEnd::untrustedServer), "untrustedServer");
}

TEST(ReconnectBackoffTest, QuickAttemptsDoubleAndARunResets) {
  ReconnectBackoff b;
  const std::chrono::nanoseconds quick = std::chrono::milliseconds(100);
  EXPECT_EQ(b.next(quick), std::chrono::milliseconds(250));
  EXPECT_EQ(b.next(quick), std::chrono::milliseconds(500));
  EXPECT_EQ(b.next(quick), std::chrono::seconds(1));
  EXPECT_EQ(b.next(quick), std::chrono::seconds(2));
  EXPECT_EQ(b.next(quick), std::chrono::seconds(2));
  EXPECT_EQ(b.next(std::chrono::seconds(2)), std::chrono::milliseconds(250));  // exactly 2 s ran
  EXPECT_EQ(b.next(quick), std::chrono::milliseconds(500));
  ReconnectBackoff fresh;
  EXPECT_EQ(fresh.next(std::chrono::seconds(60)), std::chrono::milliseconds(250));
  EXPECT_EQ(fresh.next(quick), std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace trd::agent::shared
