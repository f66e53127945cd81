#include "agent/app/input_worker.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "agent/app/testing/test_log.h"

namespace trd::agent::app {
namespace {

using shared::InputEvent;
using shared::ScanCode;

struct Record {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::function<void()> during_inject;
};

std::string Describe(const InputEvent& e) {
  if (auto* t = e.as<InputEvent::Text>()) return "text:" + t->text;
  if (auto* k = e.as<InputEvent::Key>())
    return "key:" + std::to_string(k->key.code) + (k->pressed ? "+" : "-");
  if (auto* m = e.as<InputEvent::PointerMove>()) return "move:" + std::to_string(m->x);
  return "other";
}

class RecordingInjector final : public shared::InputInjecting {
 public:
  explicit RecordingInjector(std::shared_ptr<Record> r) : r_(std::move(r)) {}
  void inject(InputEvent e) override {
    if (r_->during_inject) r_->during_inject();
    std::lock_guard g(r_->mutex);
    r_->calls.push_back(Describe(e));
  }
  void releaseAll() override {
    std::lock_guard g(r_->mutex);
    r_->calls.push_back("releaseAll");
  }

 private:
  std::shared_ptr<Record> r_;
};

struct WorkerFixture : ::testing::Test {
  testing::TestLog log;
  std::shared_ptr<Record> record = std::make_shared<Record>();
  std::deque<std::function<void()>> tasks;
  std::shared_ptr<InputWorker> worker =
      InputWorker::Make(std::make_unique<RecordingInjector>(record), log.log(),
                        [this](std::function<void()> t) { tasks.push_back(t); });
  // Runs queued drain tasks; returns how many ran.
  int Drain() {
    int n = 0;
    while (!tasks.empty()) {
      auto t = std::move(tasks.front());
      tasks.pop_front();
      t();
      ++n;
    }
    return n;
  }
  std::vector<std::string> Calls() {
    std::lock_guard g(record->mutex);
    return record->calls;
  }
  static InputEvent Key(uint8_t code, bool pressed = true) {
    return InputEvent::key(ScanCode{code, false}, pressed);
  }
  std::vector<std::string> Drops() { return log.Messages("Input"); }
};

TEST_F(WorkerFixture, InputBeforeTheFirstDesktopAndOfOtherDesktopsIsDroppedAndCounted) {
  worker->receive(Key(30), 0);
  worker->receive(Key(30), 1);
  worker->desktopWillSwitch(7);
  worker->receive(Key(31), 6);
  worker->receive(Key(32), 7);
  Drain();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"releaseAll", "key:32+"}));
  worker->videoStopped();
  Drain();
  EXPECT_EQ(Drops(), (std::vector<std::string>{
                         "Dropped 2 input messages: another desktop's, or too many waiting.",
                         "Dropped 1 input messages: another desktop's, or too many waiting."}));
}

TEST_F(WorkerFixture, QueueHolds256AndMovesShareOneSlot) {
  worker->desktopWillSwitch(1);
  for (int i = 0; i < 300; ++i)
    worker->receive(InputEvent::pointerMove(static_cast<uint32_t>(i), 0), 1);
  for (int i = 0; i < 300; ++i) worker->receive(Key(30, i % 2 == 0), 1);
  Drain();
  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u + 1u + 255u);
  EXPECT_EQ(calls[1], "move:299");
  worker->desktopWillSwitch(2);
  EXPECT_EQ(Drops(), (std::vector<std::string>{
                         "Dropped 45 input messages: another desktop's, or too many waiting."}));
}

TEST_F(WorkerFixture, LongTextIsTypedInChunksGivingTheQueueBack) {
  worker->desktopWillSwitch(1);
  Drain();
  worker->receive(InputEvent::text(std::string(130, 'x')), 1);
  EXPECT_EQ(Drain(), 3);
  EXPECT_EQ(Calls(), (std::vector<std::string>{"releaseAll", "text:" + std::string(64, 'x'),
                                               "text:" + std::string(64, 'x'), "text:xx"}));
}

TEST(InputWorkerSplit, CutsAtScalarsAndKeepsCrLfTogether) {
  const std::string crlf = std::string(63, 'a') + "\r\n" + "b";
  EXPECT_EQ(InputWorker::split(crlf, 64).first.size(), 65u);
  EXPECT_EQ(InputWorker::split(crlf, 64).second, "b");
  const std::string emoji = "😀😀😀";
  EXPECT_EQ(InputWorker::split(emoji, 2), (std::pair<std::string, std::string>{"😀😀", "😀"}));
  EXPECT_EQ(InputWorker::split("ab", 64), (std::pair<std::string, std::string>{"ab", ""}));
}

TEST_F(WorkerFixture, DesktopSwitchDropsTheRestOfATextAndReleasesFirst) {
  worker->desktopWillSwitch(1);
  Drain();
  worker->receive(InputEvent::text(std::string(100, 'y')), 1);
  tasks.front()();  // types the first chunk, schedules the next
  tasks.pop_front();
  worker->desktopWillSwitch(2);
  worker->receive(Key(30), 2);
  Drain();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"releaseAll", "text:" + std::string(64, 'y'),
                                               "releaseAll", "key:30+"}));
  EXPECT_EQ(Drops(), (std::vector<std::string>{
                         "Dropped 1 input messages: another desktop's, or too many waiting."}));
}

TEST_F(WorkerFixture, TwoVideoStopsGiveOneReleaseAndNoDropLine) {
  worker->desktopWillSwitch(1);
  Drain();
  worker->videoStopped();
  worker->videoStopped();
  Drain();
  EXPECT_EQ(Calls(), (std::vector<std::string>{"releaseAll", "releaseAll"}));
  EXPECT_TRUE(Drops().empty());
}

TEST(InputWorkerThreads, ReleaseAllWaitsForTheInjectionInProgress) {
  testing::TestLog log;
  auto record = std::make_shared<Record>();
  std::promise<void> entered;
  std::promise<void> go;
  auto go_future = go.get_future().share();
  auto first = std::make_shared<std::atomic<bool>>(true);
  record->during_inject = [&entered, go_future, first] {
    if (!first->exchange(false)) return;
    entered.set_value();
    go_future.wait();
  };
  auto worker = InputWorker::Make(std::make_unique<RecordingInjector>(record), log.log());
  worker->desktopWillSwitch(1);
  worker->receive(InputEvent::key(ScanCode{30, false}, true), 1);
  entered.get_future().wait();
  auto releasing = std::async(std::launch::async, [&] { worker->releaseAll(); });
  EXPECT_EQ(releasing.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  go.set_value();
  releasing.get();
  std::lock_guard g(record->mutex);
  EXPECT_EQ(record->calls, (std::vector<std::string>{"releaseAll", "key:30+", "releaseAll"}));
}

}  // namespace
}  // namespace trd::agent::app
