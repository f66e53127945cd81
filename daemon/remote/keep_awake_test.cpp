// Keeping awake over the real assertion registry: held exactly while a session is
// registered, released when the last one ends and when the loop stops; a failed assertion
// leaves nothing behind; sleep and wake notices from the real notice socket.
#include "daemon/remote/keep_awake.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "base/test_support.h"
#include "base/test_wait.h"
#include "daemon/host/testing/memory_log.h"
#include "daemon/host/testing/temp_dir.h"
#include "daemon/remote/system_resume.h"

namespace trd::daemon::remote {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> HeldTypes(const platform::power::IdleSleepRegistry& registry) {
  std::vector<std::string> types;
  for (const auto& held : registry.Held()) types.push_back(held.type);
  return types;
}

struct Fixture {
  host::testing::TempDir dir;
  std::shared_ptr<platform::power::IdleSleepRegistry> registry =
      std::make_shared<platform::power::IdleSleepRegistry>(dir / "assertions", ::getuid());
  host::testing::MemoryLoggers loggers;
  std::shared_ptr<KeepAwakeLog> log = std::make_shared<KeepAwakeLog>(loggers.factory);
  std::shared_ptr<ActiveSessions> sessions =
      std::make_shared<ActiveSessions>(std::make_shared<host::ManualClock>());
  ActiveSessions::Registration Register() {
    return sessions->Register(
        "viewer", AllowedOperations::View, [](SessionEndReason) {}, false, std::nullopt);
  }
};

TEST(SessionKeepAwakeTest, HeldExactlyWhileASessionIsRegistered) {
  Fixture f;
  auto assertion = std::make_shared<IdleSleepAssertion>(
      f.registry, [&](const std::string& reason) { f.log->WakeFailed(reason); });
  SessionKeepAwake keep_awake(f.sessions, assertion, f.log);
  base::testing::IoThreads io(1);
  base::CancellationSource stop;
  auto run = io.Start([&]() { return keep_awake.RunAsync(stop.Token()); });

  auto first = f.Register();
  ASSERT_TRUE(f.loggers.log->WaitFor(2101));
  EXPECT_EQ(HeldTypes(*f.registry),
            (std::vector<std::string>{"UserIsActive", "PreventUserIdleSystemSleep",
                                      "PreventUserIdleDisplaySleep"}));
  EXPECT_EQ(f.registry->Held().at(1).name, "A Tovan Remote Desktop session is connected.");
  auto second = f.Register();
  first.Dispose();
  second.Dispose();
  ASSERT_TRUE(f.loggers.log->WaitFor(2102));
  EXPECT_TRUE(f.registry->Held().empty());
  // Held again for the next session, with user activity declared again; the loop's end
  // releases it.
  auto third = f.Register();
  ASSERT_TRUE(f.loggers.log->WaitFor(2101, 2));
  EXPECT_EQ(f.registry->Held().size(), 3u);
  stop.Cancel();
  ASSERT_TRUE(base::testing::Ready(run));
  EXPECT_TRUE(f.registry->Held().empty());
  EXPECT_EQ(f.loggers.log->Ids(), (std::vector<int>{2101, 2102, 2101, 2102}));
}

TEST(SessionKeepAwakeTest, AFailedHoldLeavesNothingAndIsTriedAgain) {
  Fixture f;
  bool refuse_display = true;
  auto assertion = std::make_shared<IdleSleepAssertion>(
      "Name.",
      [&](std::string_view type, std::string_view name) -> std::pair<uint32_t, uint32_t> {
        if (type == "PreventUserIdleDisplaySleep" && refuse_display) return {0xe00002c2, 0};
        return IdleSleepAssertion::CreateIn(*f.registry, type, name);
      },
      [&](uint32_t id) { return static_cast<uint32_t>(f.registry->Release(id)); },
      [&](const std::string& reason) { f.log->WakeFailed(reason); });
  SessionKeepAwake keep_awake(f.sessions, assertion, f.log);
  auto registration = f.Register();
  EXPECT_FALSE(keep_awake.Apply(true));
  EXPECT_TRUE(f.registry->Held().empty());
  EXPECT_EQ(f.loggers.log->Lines().at(0),
            "warn: TovanRemoteDesktop.Daemon.KeepAwakeLog[2103] The Mac couldn't be kept awake "
            "for the connected session: IOPMAssertionCreateWithName (PreventUserIdleDisplaySleep) "
            "failed with 0xe00002c2. It can sleep under the session; tried again when a session "
            "connects or ends.");
  // The loop tries again at the next change.
  base::testing::IoThreads io(1);
  base::CancellationSource stop;
  auto run = io.Start([&]() { return keep_awake.RunAsync(stop.Token()); });
  ASSERT_TRUE(f.loggers.log->WaitFor(2103, 2));
  refuse_display = false;
  auto another = f.Register();
  ASSERT_TRUE(f.loggers.log->WaitFor(2101));
  EXPECT_EQ(f.registry->Held().size(), 3u);
  stop.Cancel();
  ASSERT_TRUE(base::testing::Ready(run));
}

TEST(IdleSleepAssertionTest, AFailedWakeIsReportedAndTheHoldStands) {
  Fixture f;
  std::vector<std::string> wake_failures;
  IdleSleepAssertion assertion(
      "Name.",
      [&](std::string_view type, std::string_view name) -> std::pair<uint32_t, uint32_t> {
        if (type == "UserIsActive") return {5, 0};
        return IdleSleepAssertion::CreateIn(*f.registry, type, name);
      },
      [&](uint32_t id) { return static_cast<uint32_t>(f.registry->Release(id)); },
      [&](const std::string& reason) { wake_failures.push_back(reason); });
  assertion.Hold();
  EXPECT_EQ(wake_failures, std::vector<std::string>{"IOPMAssertionDeclareUserActivity "
                                                    "(UserIsActive) failed with 0x00000005."});
  EXPECT_EQ(f.registry->Held().size(), 2u);
  assertion.Dispose();
  EXPECT_TRUE(f.registry->Held().empty());
  EXPECT_THROW(assertion.Hold(), host::interop::InvalidOperationException);
}

TEST(SystemPowerWatcherTest, SleepIsAcknowledgedAndAWakeReachesTheResumeSource) {
  host::testing::TempDir dir;
  const std::string socket = dir / "power.sock";
  SystemResume resume;
  const base::CancellationToken before = resume.Next();
  std::mutex mutex;
  std::condition_variable changed;
  int sleeps = 0;
  auto watcher = SystemPowerWatcher::Start(
      [&] {
        std::lock_guard lock(mutex);
        ++sleeps;
        changed.notify_all();
      },
      [&] { resume.Notify(); }, [](std::exception_ptr) {}, socket);
  EXPECT_EQ(platform::power::SendPowerNotice(socket, "can-sleep", 20s), "allowed 1");
  EXPECT_EQ(platform::power::SendPowerNotice(socket, "will-sleep", 20s), "allowed 2");
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, base::testing::kGenerous, [&] { return sleeps == 1; }));
  }
  EXPECT_FALSE(before.IsCancellationRequested());
  std::promise<void> woken;
  auto registration = before.Register([&] { woken.set_value(); });
  EXPECT_EQ(platform::power::SendPowerNotice(socket, "powered-on", 20s), "");
  ASSERT_EQ(woken.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(resume.Next().IsCancellationRequested());
  watcher->Dispose();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(SystemPowerWatcher::Classify(0xE0000290), SystemPowerMessage::Other);
}

TEST(SystemPowerWatcherTest, NoSocketIsAnInvalidOperation) {
  EXPECT_THROW(SystemPowerWatcher::Start([] {}, [] {}, [](std::exception_ptr) {},
                                         "/nonexistent-folder/x/power.sock"),
               host::interop::InvalidOperationException);
}

}  // namespace
}  // namespace trd::daemon::remote
