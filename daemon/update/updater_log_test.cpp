#include "daemon/update/updater_log.h"

#include <gtest/gtest.h>

#include "daemon/host/testing/memory_log.h"

namespace trd::daemon::update {
namespace {

TEST(UpdaterLogTest, WritesTheRunsEventsAsTheyRead) {
  host::testing::MemoryLoggers loggers;
  UpdaterLog log(loggers.factory);
  const AgentVersion version(1, 3, 0, 0);
  InstallerFacts unread{12, std::nullopt, SignatureStatus::NotSigned, std::string("A\tB"), {}};
  log.InstallerExited(version, {true, 0}, std::chrono::duration<double>(89.6));
  log.InstallerExited(version, {false, 0}, std::chrono::duration<double>(600));
  log.IncomingRejected(InstallerVerdict::SignatureRejected, unread);
  log.RollbackUnavailable(std::nullopt, std::nullopt);
  log.RollbackUnavailable(InstallerVerdict::VersionMismatch, unread);
  log.Finished({pb::UPDATE_OUTCOME_INSTALLED, version});
  log.Finished({pb::UPDATE_OUTCOME_ROLLED_BACK, version});
  log.Finished({pb::UPDATE_OUTCOME_SUPERSEDED, version});
  log.Finished({pb::UPDATE_OUTCOME_FAILED, version});
  const std::vector<std::string> lines = loggers.log->Lines();
  const std::vector<std::string> expected = {
      "info: TovanRemoteDesktop.Daemon.Update[1806] installer for 1.3.0.0 exited with 0 after 90 "
      "s.",
      "fail: TovanRemoteDesktop.Daemon.Update[1807] installer for 1.3.0.0 didn't start, or didn't "
      "finish and was ended after 600 s.",
      "fail: TovanRemoteDesktop.Daemon.Update[1803] The downloaded pkg was rejected: "
      "SignatureRejected (signature NotSigned, signed by A\xEF\xBF\xBD"
      "B, version (null), 12 "
      "bytes). Nothing was installed.",
      "warn: TovanRemoteDesktop.Daemon.Update[1804] There is no pkg of the installed version to "
      "roll back to; updating without one.",
      "warn: TovanRemoteDesktop.Daemon.Update[1805] The installed version's pkg can't be used to "
      "roll back: VersionMismatch (signature NotSigned, version (null)); updating without one.",
      "info: TovanRemoteDesktop.Daemon.Update[1811] Update to 1.3.0.0: installed.",
      "fail: TovanRemoteDesktop.Daemon.Update[1812] Update to 1.3.0.0: rolled back to the "
      "installed version.",
      "warn: TovanRemoteDesktop.Daemon.Update[1819] Update to 1.3.0.0: superseded by another "
      "install; the judgement ended there.",
      "fail: TovanRemoteDesktop.Daemon.Update[1813] Update to 1.3.0.0: failed.",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace trd::daemon::update
