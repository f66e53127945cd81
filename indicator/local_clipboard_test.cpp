// The clipboard bridge's rules against a pasteboard of the test's, with a
// manual clock: what crosses, when, and what is logged.
#include "indicator/local_clipboard.h"

#include <gtest/gtest.h>

#include <future>

#include "indicator/testing/log_lines.h"

namespace trd::indicator {
namespace {

using agent::shared::ManualDeadlineScheduler;
using agent::shared::UptimeInstant;
using agent::shared::ViewerAccess;
using agent::shared::ViewerSession;
using testing::LogLines;
using namespace std::chrono_literals;

class FakePasteboard final : public Pasteboard {
 public:
  int64_t changeCount() override {
    std::lock_guard g(lock);
    return count;
  }
  std::vector<std::string> types() override {
    std::lock_guard g(lock);
    return kinds;
  }
  std::optional<std::string> text() override {
    std::lock_guard g(lock);
    if (onText) onText();
    return contents;
  }
  int64_t write(const std::string& t) override {
    std::lock_guard g(lock);
    contents = t;
    kinds = {"UTF8_STRING", std::string(LocalClipboard::concealedType),
             std::string(LocalClipboard::transientType)};
    written.push_back(t);
    return ++count;
  }
  // Another program copies.
  void copy(std::optional<std::string> t, std::vector<std::string> k = {"UTF8_STRING"}) {
    std::lock_guard g(lock);
    contents = std::move(t);
    kinds = std::move(k);
    ++count;
  }

  std::mutex lock;
  int64_t count = 7;
  std::optional<std::string> contents = "there before";
  std::vector<std::string> kinds = {"UTF8_STRING"};
  std::vector<std::string> written;
  std::function<void()> onText;
};

ViewerSession Session(std::string name) {
  return ViewerSession(std::move(name), ViewerAccess::control, std::nullopt, true);
}

struct LocalClipboardTest : ::testing::Test {
  void SetUp() override {
    clipboard = LocalClipboard::make(
        pasteboard, [this] { return mayCross.load(); },
        [this](const std::string& t) {
          std::lock_guard g(lock);
          sent.push_back(t);
        },
        scheduler, lines.log(), queue);
  }
  // Waits until what the queue holds now has run.
  void Drain() {
    std::promise<void> done;
    queue->Post([&] { done.set_value(); });
    done.get_future().wait();
  }
  // One poll interval on the clock, and the poll it starts.
  void Poll() {
    Drain();
    scheduler->advance(LocalClipboard::interval);
    Drain();
  }
  std::vector<std::string> Sent() {
    std::lock_guard g(lock);
    return sent;
  }

  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  std::atomic<bool> mayCross{true};
  std::mutex lock;
  std::vector<std::string> sent;
  LogLines lines;
  std::shared_ptr<ManualDeadlineScheduler> scheduler =
      std::make_shared<ManualDeadlineScheduler>(UptimeInstant(std::chrono::nanoseconds(1)));
  std::shared_ptr<base::SerialQueue> queue = std::make_shared<base::SerialQueue>("LocalClipboard");
  std::shared_ptr<LocalClipboard> clipboard;
};

TEST_F(LocalClipboardTest, LocalCopiesCrossOnlyWhileAllowed) {
  clipboard->watch({Session("A")});
  Poll();
  EXPECT_TRUE(Sent().empty());  // what was there at start never leaves

  pasteboard->copy("Hello");
  Poll();
  EXPECT_EQ(Sent(), std::vector<std::string>{"Hello"});
  EXPECT_TRUE(lines.waitFor("Local clipboard text for the viewer: 5 characters."));

  // Counted in user-perceived characters, never shown.
  pasteboard->copy("e\u0301\U0001F1E9\U0001F1EA!");
  Poll();
  EXPECT_TRUE(lines.waitFor("Local clipboard text for the viewer: 3 characters."));

  // Concealed or transient copies, and a copy without text, stay here.
  pasteboard->copy("secret", {"UTF8_STRING", std::string(LocalClipboard::concealedType)});
  Poll();
  pasteboard->copy("temp", {std::string(LocalClipboard::transientType)});
  Poll();
  pasteboard->copy(std::nullopt, {"image/png"});
  Poll();
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(lines.count("A local copy marked for clipboard monitors to skip: not sent."), 2);

  // At most 1 MiB of UTF-8: exactly the cap crosses, one byte more doesn't.
  pasteboard->copy(std::string(1'048'576, 'x'));
  Poll();
  EXPECT_EQ(Sent().size(), 3u);
  pasteboard->copy(std::string(1'048'577, 'x'));
  Poll();
  EXPECT_EQ(Sent().size(), 3u);
  EXPECT_TRUE(lines.waitFor("A local copy over the clipboard's cap: not sent."));

  // A copy that changes again while it is read waits for the next poll.
  pasteboard->copy("first");
  pasteboard->onText = [this] {
    pasteboard->onText = nullptr;
    ++pasteboard->count;
    pasteboard->contents = "newer";
  };
  Poll();
  EXPECT_EQ(Sent().size(), 3u);
  Poll();
  EXPECT_EQ(Sent().back(), "newer");
}

TEST_F(LocalClipboardTest, LockedOrOffTheConsoleNothingCrosses) {
  const std::string notSent =
      "A local copy not sent: this session isn't on the console, or is locked, or wasn't at the "
      "last look.";
  clipboard->watch({Session("A")});
  Poll();
  mayCross = false;
  pasteboard->copy("while locked");
  Poll();
  EXPECT_EQ(lines.count(notSent), 1);
  // Unlocked: a copy within the first interval still counts as made while locked.
  mayCross = true;
  pasteboard->copy("just unlocked");
  Poll();
  EXPECT_EQ(lines.count(notSent), 2);
  pasteboard->copy("later");
  Poll();
  EXPECT_EQ(Sent(), std::vector<std::string>{"later"});

  // A viewer's text is refused while locked.
  mayCross = false;
  clipboard->set("from the viewer");
  Drain();
  EXPECT_TRUE(lines.waitFor(
      "The viewer's clipboard text not set: this session isn't on the console, or is locked."));
  EXPECT_TRUE(pasteboard->written.empty());
}

TEST_F(LocalClipboardTest, AViewersTextIsWrittenMarkedAndNotSentBack) {
  clipboard->watch({Session("A")});
  Poll();
  clipboard->set("from the viewer");
  Drain();
  EXPECT_EQ(pasteboard->written, std::vector<std::string>{"from the viewer"});
  EXPECT_TRUE(lines.waitFor("The viewer's clipboard text set: 15 characters."));
  Poll();
  Poll();
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(LocalClipboard::skipMarks(),
            (std::vector<std::string>{"org.nspasteboard.ConcealedType",
                                      "org.nspasteboard.TransientType"}));
}

TEST_F(LocalClipboardTest, ViewerTextsArrivingFasterThanWritesMerge) {
  clipboard->watch({Session("A")});
  Poll();
  // Two texts arrive while the queue is busy: only the newer is written.
  std::promise<void> release;
  queue->Post([gate = release.get_future().share()] { gate.wait(); });
  clipboard->set("one");
  clipboard->set("two");
  release.set_value();
  Drain();
  EXPECT_EQ(pasteboard->written, std::vector<std::string>{"two"});
  // A session change drops a text that waits.
  std::promise<void> again;
  queue->Post([gate = again.get_future().share()] { gate.wait(); });
  clipboard->set("three");
  clipboard->watch({Session("B")});
  again.set_value();
  Drain();
  EXPECT_EQ(pasteboard->written, std::vector<std::string>{"two"});
}

TEST_F(LocalClipboardTest, SessionChanges) {
  clipboard->watch({Session("A")});
  Poll();
  // The same sessions again keep polling undisturbed: a copy is still seen.
  pasteboard->copy("kept");
  clipboard->watch({Session("A")});
  Poll();
  EXPECT_EQ(Sent(), std::vector<std::string>{"kept"});
  EXPECT_EQ(lines.count("Watching the clipboard: a connected session may use it."), 1);

  // A second session restarts watching with a new baseline: what is there now
  // is not sent.
  pasteboard->copy("before the second");
  clipboard->watch({Session("A"), Session("B")});
  Poll();
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(lines.count("Watching the clipboard: a connected session may use it."), 2);

  // The last session ends: polling stops and a viewer's text is refused.
  clipboard->watch({});
  EXPECT_TRUE(lines.waitFor("Not watching the clipboard."));
  pasteboard->copy("after the end");
  Poll();
  EXPECT_EQ(Sent().size(), 1u);
  EXPECT_EQ(scheduler->pendingCount(), 0);
  clipboard->set("late");
  Drain();
  EXPECT_TRUE(lines.waitFor(
      "The viewer's clipboard text not set: no connected session may use the clipboard."));
}

}  // namespace
}  // namespace trd::indicator
