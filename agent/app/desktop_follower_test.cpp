#include "agent/app/desktop_follower.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "agent/app/display_reconfiguration_watch.h"
#include "agent/app/pointer_keeper.h"
#include "agent/app/testing/test_log.h"
#include "base/test_wait.h"

namespace trd::agent::app {
namespace {

using base::testing::WaitUntil;
using shared::HelperMessage;
using std::chrono::nanoseconds;

struct Journal {
  std::mutex m;
  std::vector<std::string> items;
  bool accept = true;
  void add(std::string s) {
    std::lock_guard g(m);
    items.push_back(std::move(s));
  }
  std::vector<std::string> get() {
    std::lock_guard g(m);
    return items;
  }
};

struct Switch final : shared::DesktopSwitchHandling {
  explicit Switch(Journal* j) : j(j) {}
  void desktopWillSwitch(uint32_t to) override { j->add("boundary " + std::to_string(to)); }
  Journal* j;
};

struct Posting final : shared::HelperPosting {
  explicit Posting(Journal* j) : j(j) {}
  bool post(HelperMessage m) override {
    if (!j->accept) return false;
    const auto* d = m.as<HelperMessage::DesktopChanged>();
    j->add("post " + std::to_string(d->sequence) + (d->screenLocked ? " locked" : " unlocked"));
    return true;
  }
  Journal* j;
};

struct Reader final : SessionStateReading {
  explicit Reader(std::shared_ptr<std::atomic<bool>> locked) : locked(std::move(locked)) {}
  shared::SessionState read() override { return shared::SessionState(locked->load()); }
  std::shared_ptr<std::atomic<bool>> locked;
};

struct Center final : LockNoticeCenter {
  std::shared_ptr<void> observe(std::function<void(bool)> n) override {
    notice = std::move(n);
    return nullptr;
  }
  std::function<void(bool)> notice;
};

struct FollowerFixture : ::testing::Test {
  testing::TestLog log;
  Journal journal;
  Center center;
  std::shared_ptr<std::atomic<bool>> locked = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<shared::ManualDeadlineScheduler> clock =
      std::make_shared<shared::ManualDeadlineScheduler>(
          shared::UptimeInstant(std::chrono::nanoseconds(1'000'000'000)));
  std::unique_ptr<DesktopFollower> follower = std::make_unique<DesktopFollower>(
      shared::InputDesktop::userSession, std::make_unique<Reader>(locked), clock, center,
      std::make_shared<Switch>(&journal), std::make_shared<Posting>(&journal), log.log());

  bool Has(size_t n) {
    return WaitUntil([&] { return journal.get().size() >= n; });
  }
};

TEST_F(FollowerFixture, FirstReadingIsReportedOnceAndWaitersLearnIt) {
  std::promise<bool> waiter;
  follower->whenFirstReported([&](bool v) { waiter.set_value(v); });
  follower->start();
  clock->advance(std::chrono::nanoseconds());
  ASSERT_TRUE(Has(2));
  EXPECT_TRUE(waiter.get_future().get());
  clock->advance(std::chrono::seconds(1));  // the same reading five times: nothing
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal.get(), (std::vector<std::string>{"boundary 1", "post 1 unlocked"}));
  EXPECT_EQ(log.Messages("Desktop"),
            (std::vector<std::string>{"Desktop switch 1, screen locked: false."}));
  bool late = false;
  follower->whenFirstReported([&](bool v) { late = v; });
  EXPECT_TRUE(late);
}

TEST_F(FollowerFixture, AnAnnouncedUnlockFencesInputAtOnceAndIsConfirmedOrNot) {
  *locked = true;
  follower->start();
  clock->advance(std::chrono::nanoseconds());
  ASSERT_TRUE(Has(2));   // boundary 1, post 1 locked
  center.notice(false);  // unlock announced, session still locked
  clock->advance(std::chrono::nanoseconds());
  ASSERT_TRUE(Has(3));
  EXPECT_EQ(journal.get()[2], "boundary 2");
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(Has(4));
  EXPECT_EQ(journal.get()[3], "post 2 locked");
  center.notice(false);  // this time the reading confirms within 50 ms
  clock->advance(std::chrono::nanoseconds());
  *locked = false;
  clock->advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(Has(6));
  clock->advance(std::chrono::seconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(journal.get(),
            (std::vector<std::string>{"boundary 1", "post 1 locked", "boundary 2", "post 2 locked",
                                      "boundary 3", "post 3 unlocked"}));
}

TEST_F(FollowerFixture, ClosedOutboxAndStopBeforeAnyReport) {
  journal.accept = false;
  std::promise<bool> waiter;
  follower->whenFirstReported([&](bool v) { waiter.set_value(v); });
  auto cancelled = std::async(std::launch::async, [&] {
    std::stop_source source;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      source.request_stop();
    });
    const bool v = follower->firstReport(source.get_token());
    canceller.join();
    return v;
  });
  follower->start();
  clock->advance(std::chrono::nanoseconds());
  ASSERT_TRUE(Has(1));  // the boundary only
  EXPECT_FALSE(cancelled.get());
  EXPECT_TRUE(
      WaitUntil([&] { return log.Has("DesktopChanged not posted: the outbox is closed."); }));
  follower->stop();
  EXPECT_FALSE(waiter.get_future().get());
}

struct FakeWarper final : PointerWarping {
  std::optional<bool> on = false;
  bool accept = true;
  int warps = 0;
  std::optional<bool> pointerIsOnMainDisplay() override { return on; }
  bool warpToMainDisplayCentre() override {
    ++warps;
    if (accept) on = true;
    return accept;
  }
};

TEST(PointerKeeperTest, MovesThePointerBackAndLogsOncePerRun) {
  testing::TestLog log;
  auto clock = std::make_shared<shared::ManualDeadlineScheduler>(
      shared::UptimeInstant(std::chrono::nanoseconds(1)));
  auto warper_owned = std::make_unique<FakeWarper>();
  FakeWarper* warper = warper_owned.get();
  auto keeper = std::make_shared<PointerKeeper>(std::move(warper_owned), clock,
                                                std::chrono::milliseconds(200), log.log());
  keeper->start();
  keeper->start();
  clock->advance(std::chrono::nanoseconds());
  EXPECT_EQ(warper->warps, 1);
  warper->on = false;
  clock->advance(std::chrono::milliseconds(200));
  EXPECT_EQ(warper->warps, 2);
  warper->accept = false;
  warper->on = false;
  clock->advance(std::chrono::milliseconds(400));
  EXPECT_EQ(warper->warps, 4);
  warper->on = std::nullopt;
  clock->advance(std::chrono::milliseconds(400));
  keeper->stop();
  keeper->displaysReconfigured();
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(warper->warps, 4);
  EXPECT_EQ(
      log.Messages("Pointer"),
      (std::vector<std::string>{"Pointer moved onto the main display.",
                                "Pointer off the main display; the system refused to move it.",
                                "Pointer position unreadable; the pointer is left where it is."}));
}

TEST(DisplayReconfigurationWatchTest, CallsOnceAtRegistrationAndAfterEachChange) {
  auto main = std::make_shared<base::SerialQueue>("main");
  std::atomic<int> changes{0};
  std::function<void()> system_callback;
  std::atomic<int> removed{0};
  auto watch = std::make_shared<DisplayReconfigurationWatch>([&] { ++changes; },
                                                             [&](std::function<void()> cb) {
                                                               system_callback = cb;
                                                               return std::shared_ptr<void>(
                                                                   new int(0), [&](void* p) {
                                                                     delete static_cast<int*>(p);
                                                                     ++removed;
                                                                   });
                                                             },
                                                             main);
  watch->registerWatch();
  ASSERT_TRUE(WaitUntil([&] { return changes == 1; }));
  system_callback();
  EXPECT_EQ(changes, 2);
  watch->unregisterWatch();
  watch->unregisterWatch();
  ASSERT_TRUE(WaitUntil([&] { return removed == 1; }));
  // A notice the system sends after the removal is dropped, whoever still holds the watch.
  system_callback();
  EXPECT_EQ(changes, 2);
  // Registered again: the new registration's notices are delivered, the old one's are not.
  std::function<void()> first_callback = system_callback;
  watch->registerWatch();
  ASSERT_TRUE(WaitUntil([&] { return changes == 3; }));
  first_callback();
  EXPECT_EQ(changes, 3);
  system_callback();
  EXPECT_EQ(changes, 4);
  watch->unregisterWatch();
  ASSERT_TRUE(WaitUntil([&] { return removed == 2; }));
  watch.reset();
  system_callback();  // a late system call finds no watch
  EXPECT_EQ(changes, 4);
  auto refused = std::make_shared<DisplayReconfigurationWatch>(
      [&] { ++changes; }, [](std::function<void()>) { return nullptr; }, main);
  refused->registerWatch();
  std::atomic<bool> drained{false};
  main->Post([&] { drained = true; });  // after the refused registration
  ASSERT_TRUE(WaitUntil([&] { return drained.load(); }));
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace trd::agent::app
