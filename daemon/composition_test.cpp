// The daemon's composition: its long-running parts in their start order.
#include "daemon/composition.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/test_support.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"

namespace trd::daemon {
namespace {

TEST(CompositionTest, PartsStartInTheirOrder) {
  host::testing::TempDir dir;
  host::testing::MemoryLoggers loggers;
  base::testing::IoThreads io(1);
  host::ServiceHost service_host(io.executor(), loggers.Logger("host"));
  host::HostContext context{io.executor(), loggers.factory,
                            host::SocketDirectory::Open(dir / "db", ::getuid()), dir.Path(),
                            service_host};
  std::shared_ptr<void> singletons = ComposeDaemon(context);
  std::vector<std::string> names;
  for (const auto& part : service_host.Parts()) names.emplace_back(part->Name());
  EXPECT_EQ(names,
            (std::vector<std::string>{
                "CrashReportCount", "StandardErrorRotationService", "AuditService",
                "UpdateFinishedRecorder", "StopBlockRelease", "ConsoleInputService",
                "ControlSocketService", "UpdateService", "HelperSupervisorService",
                "IndicatorSupervisorService", "CompanionService", "CloseBlockWatchService",
                "EndpointWatchService", "KeepAwakeService", "SystemPowerService", "RelayService"}));
  // A default build names no backend: no access-key report, and no built-in notice.
  const auto ids = loggers.log->Ids();
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 222), 0);
}

}  // namespace
}  // namespace trd::daemon
