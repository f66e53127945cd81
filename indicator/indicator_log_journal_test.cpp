// The indicator's log in the system log, read back from a journald of the
// test's own.
#include <gtest/gtest.h>
#include <syslog.h>

#include "indicator/indicator_log.h"
#include "platform/syslog/testing/journal.h"

namespace trd::indicator {
namespace {

using platform::syslog::testing::JournalCount;
using platform::syslog::testing::WaitForJournal;

TEST(IndicatorLogJournal, LinesOfTheSubsystemAtTheirLevelsReadableInFull) {
  if (!platform::syslog::testing::JournalAvailable()) GTEST_SKIP() << "runs in with_journald.sh";
  const std::string ident(IndicatorLog::subsystem);
  const IndicatorLog log = IndicatorLog::unified("Indicator");
  const std::string warning = "Write failed: SocketFailure(call: \"write\", code: 32).";
  log.warning(warning);
  log.information("Connected.");
  // A long line with a format directive in it is kept whole, as written.
  const std::string long_line = "A %s and %n in " + std::string(3000, 'x') + ".";
  log.information(long_line);

  const auto w = WaitForJournal(ident, "Indicator: " + warning);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->priority, 3);
  const auto i = WaitForJournal(ident, "Indicator: Connected.");
  ASSERT_TRUE(i);
  EXPECT_EQ(i->priority, 6);
  EXPECT_TRUE(WaitForJournal(ident, "Indicator: " + long_line));

  // With information lines disabled, only warnings are written.
  ::setlogmask(LOG_UPTO(LOG_ERR));
  log.information("Not written.");
  log.warning("Written.");
  ASSERT_TRUE(WaitForJournal(ident, "Indicator: Written."));
  EXPECT_EQ(JournalCount(ident, "Indicator: Not written."), 0);
}

}  // namespace
}  // namespace trd::indicator
