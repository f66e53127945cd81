#include "platform/events/event_descriptors.h"

#include <poll.h>
#include <signal.h>

#include <thread>

#include <gtest/gtest.h>

#include "base/test_wait.h"

namespace trd::platform::events {
namespace {

constexpr int kGenerousMs = std::chrono::milliseconds(base::testing::kGenerous).count();

bool Readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

TEST(SignalDescriptorTest, ABlockedSignalIsReadAsData) {
  SignalDescriptor::BlockInThisThread({SIGUSR1});
  std::optional<SignalDescriptor> signals = SignalDescriptor::Open({SIGUSR1});
  ASSERT_TRUE(signals);
  EXPECT_FALSE(Readable(signals->Get(), 0));
  EXPECT_EQ(signals->Take(), std::nullopt) << "nothing pending: no wait";
  ASSERT_EQ(::raise(SIGUSR1), 0);
  ASSERT_TRUE(Readable(signals->Get(), kGenerousMs));
  EXPECT_EQ(signals->Take(), SIGUSR1);
  EXPECT_EQ(signals->Take(), std::nullopt) << "taken once";
  SignalDescriptor::UnblockInThisThread({SIGUSR1});
}

TEST(WakeEventTest, WakesAThreadWaitingInPoll) {
  std::optional<WakeEvent> wake = WakeEvent::Open();
  ASSERT_TRUE(wake);
  EXPECT_FALSE(Readable(wake->Get(), 0));
  bool woken = false;
  std::thread waiter([&] { woken = Readable(wake->Get(), kGenerousMs); });
  wake->Signal();
  waiter.join();
  EXPECT_TRUE(woken);
  EXPECT_TRUE(Readable(wake->Get(), 0)) << "stays readable";

  WakeEvent moved = std::move(*wake);
  EXPECT_EQ(wake->Get(), -1);  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(Readable(moved.Get(), 0));
}

}  // namespace
}  // namespace trd::platform::events
