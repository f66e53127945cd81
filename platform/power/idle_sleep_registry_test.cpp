// The daemon's power stand-ins on real files and sockets: assertions in the registry folder,
// gone with their process; notices from the socket, acknowledged to their sender.
#include "platform/power/idle_sleep_registry.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>

#include "base/test_wait.h"
#include "platform/power/system_power_notices.h"

namespace trd::platform::power {
namespace {

using namespace std::chrono_literals;

struct Folder {
  Folder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "trd-power-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(IdleSleepRegistryTest, HeldByNameAndTypeUntilReleased) {
  Folder f;
  IdleSleepRegistry registry(f.path + "/assertions", ::getuid());
  auto user = registry.DeclareUserActivity("Viewing.");
  auto system = registry.CreateWithName(kPreventUserIdleSystemSleep, kAssertionLevelOn, "Viewing.");
  auto display =
      registry.CreateWithName(kPreventUserIdleDisplaySleep, kAssertionLevelOn, "Viewing.");
  ASSERT_TRUE(std::holds_alternative<AssertionId>(user));
  ASSERT_TRUE(std::holds_alternative<AssertionId>(system));
  ASSERT_TRUE(std::holds_alternative<AssertionId>(display));
  std::vector<HeldAssertion> held = registry.Held();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_EQ(held[0].type, kUserIsActive);
  EXPECT_EQ(held[1].type, kPreventUserIdleSystemSleep);
  EXPECT_EQ(held[2].type, kPreventUserIdleDisplaySleep);
  EXPECT_EQ(held[1].name, "Viewing.");
  EXPECT_EQ(held[1].pid, ::getpid());
  EXPECT_EQ(held[1].since.size(), 33u);
  struct stat st {};
  ASSERT_EQ(::stat(registry.Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(registry.Release(std::get<AssertionId>(system)), kReturnSuccess);
  EXPECT_EQ(registry.Release(std::get<AssertionId>(system)), kReturnNotFound);
  EXPECT_EQ(registry.Held().size(), 2u);
  EXPECT_EQ(std::get<int32_t>(registry.CreateWithName("PreventSleep", kAssertionLevelOn, "x")),
            kReturnBadArgument);
  EXPECT_EQ(std::get<int32_t>(registry.CreateWithName(kPreventUserIdleSystemSleep, 0, "x")),
            kReturnBadArgument);
}

TEST(IdleSleepRegistryTest, AFolderOthersMayUseIsRefused) {
  Folder f;
  ASSERT_EQ(::mkdir((f.path + "/assertions").c_str(), 0777), 0);
  ::chmod((f.path + "/assertions").c_str(), 0777);
  IdleSleepRegistry registry(f.path + "/assertions", ::getuid());
  EXPECT_EQ(std::get<int32_t>(registry.DeclareUserActivity("x")), kReturnNotPermitted);
}

TEST(IdleSleepRegistryTest, AnAssertionEndsWithItsProcess) {
  Folder f;
  const std::string folder = f.path + "/assertions";
  const pid_t child = ::fork();
  if (child == 0) {
    IdleSleepRegistry registry(folder, ::getuid());
    registry.CreateWithName(kPreventUserIdleSystemSleep, kAssertionLevelOn, "child");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  IdleSleepRegistry registry(folder, ::getuid());
  EXPECT_TRUE(registry.Held().empty());
  // Its file stays, and a new assertion takes another id.
  auto id = registry.CreateWithName(kPreventUserIdleSystemSleep, kAssertionLevelOn, "parent");
  ASSERT_TRUE(std::holds_alternative<AssertionId>(id));
  EXPECT_EQ(std::get<AssertionId>(id), 2u);
  EXPECT_EQ(registry.Held().size(), 1u);
}

TEST(PowerNotificationPortTest, NoticesReachTheQueueAndQuestionsAreAcknowledged) {
  Folder f;
  const std::string socket = f.path + "/power.sock";
  std::mutex mutex;
  std::condition_variable seen;
  std::vector<std::pair<uint32_t, intptr_t>> notices;
  PowerNotificationPort* port_ptr = nullptr;
  auto port = PowerNotificationPort::Register(
      socket,
      [&](uint32_t type, intptr_t argument) {
        if (type == kMessageSystemWillSleep) port_ptr->AllowPowerChange(argument);
        std::lock_guard lock(mutex);
        notices.emplace_back(type, argument);
        seen.notify_all();
      },
      ::getuid());
  ASSERT_TRUE(port);
  port_ptr = port.get();
  base::SerialQueue queue("power-test");
  port->SetQueue(&queue);
  struct stat st {};
  ASSERT_EQ(::stat(socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  EXPECT_EQ(SendPowerNotice(socket, "will-sleep", 5s), "allowed 1");
  EXPECT_EQ(SendPowerNotice(socket, "powered-on", 5s), "");
  EXPECT_EQ(SendPowerNotice(socket, "reboot", 5s), "");  // sent, and dropped unread
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(seen.wait_for(lock, base::testing::kGenerous, [&] { return notices.size() == 2; }));
    EXPECT_EQ(notices[0], std::make_pair(kMessageSystemWillSleep, intptr_t{1}));
    EXPECT_EQ(notices[1].first, kMessageSystemHasPoweredOn);
  }
  EXPECT_EQ(port->Acknowledged(), std::vector<std::string>{"will-sleep 1 allowed"});
  EXPECT_EQ(port->AllowPowerChange(9), kReturnNotFound);
  port->SetQueue(nullptr);
  queue.Drain();
  port.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(SendPowerNotice(socket, "powered-on", 1s));
}

}  // namespace
}  // namespace trd::platform::power
