// Desktop tracking: watches the console session's screen lock by polling and
// on the system's lock notices, numbers each desktop change, tells the input
// side where the old desktop's input ends, posts the change for the daemon,
// and tells waiters when the desktop was first reported.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/desktop_tracker.h"
#include "agent/shared/helper_log.h"
#include "platform/console/session_dictionary.h"

namespace trd::agent::app {

class SessionStateReading {
 public:
  virtual ~SessionStateReading() = default;
  virtual shared::SessionState read() = 0;
};

// Reads the current console session dictionary.
class CGSessionStateReader final : public SessionStateReading {
 public:
  explicit CGSessionStateReader(
      std::shared_ptr<const platform::console::SessionDictionarySource> source);
  shared::SessionState read() override;

 private:
  std::shared_ptr<const platform::console::SessionDictionarySource> source_;
};

class LoginWindowLockReader final : public SessionStateReading {
 public:
  using Dictionary = std::function<std::optional<shared::SessionState::Dictionary>()>;
  explicit LoginWindowLockReader(Dictionary dictionary);
  // The default dictionary: the current console session dictionary.
  static Dictionary current(
      std::shared_ptr<const platform::console::SessionDictionarySource> source);
  shared::SessionState read() override;

 private:
  Dictionary dictionary_;
};

// Where the system's lock and unlock notices are observed. An observer stays
// registered as long as its token is held.
class LockNoticeCenter {
 public:
  virtual ~LockNoticeCenter() = default;
  virtual std::shared_ptr<void> observe(std::function<void(bool locked)> notice) = 0;
};

// The center over the screen-lock file's change notices; starts watching at
// the first observer.
class ScreenLockNoticeCenter final : public LockNoticeCenter,
                                     public std::enable_shared_from_this<ScreenLockNoticeCenter> {
 public:
  explicit ScreenLockNoticeCenter(std::shared_ptr<const platform::console::ScreenLockStore> lock);
  std::shared_ptr<void> observe(std::function<void(bool locked)> notice) override;

 private:
  void post(bool locked);
  std::shared_ptr<const platform::console::ScreenLockStore> lock_;
  std::mutex mutex_;
  int64_t next_ = 0;
  std::map<int64_t, std::function<void(bool)>> observers_;
  std::unique_ptr<platform::console::ScreenLockNotices> notices_;
};

class LockNotifications {
 public:
  enum class Kind { locked, unlocked };
  LockNotifications(LockNoticeCenter& center, std::function<void(Kind)> notice);

 private:
  std::shared_ptr<void> observer_;
};

// An unbounded stream of observations with one consumer.
class ObservationStream {
 public:
  void yield(shared::DesktopTracker::Observation observation);
  void finish();
  // Blocks for the next observation; none once finished and drained.
  std::optional<shared::DesktopTracker::Observation> next();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<shared::DesktopTracker::Observation> items_;
  bool finished_ = false;
};

class LockWatcher final : public std::enable_shared_from_this<LockWatcher> {
 public:
  static constexpr std::chrono::nanoseconds unlockRecheck = std::chrono::milliseconds(50);
  static constexpr std::chrono::nanoseconds unlockConfirmation = std::chrono::seconds(1);

  LockWatcher(std::unique_ptr<SessionStateReading> reader,
              std::shared_ptr<shared::DeadlineScheduler> scheduler, std::chrono::nanoseconds poll);
  void start();
  void stop();
  void nudge();
  void unlockAnnounced();
  const std::shared_ptr<ObservationStream>& observations() const { return observations_; }

 private:
  void tick();
  bool reading();  // false when stopped
  template <class F>
  void at(std::chrono::nanoseconds after, F work);

  std::shared_ptr<ObservationStream> observations_ = std::make_shared<ObservationStream>();
  std::unique_ptr<SessionStateReading> reader_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  std::chrono::nanoseconds poll_{};
  std::mutex lock_;
  bool running_ = false;
  bool stopped_ = false;
  std::optional<shared::SessionState> last_;
  bool nudgePending_ = false;
  bool announcementPending_ = false;
};

class DesktopCoordinator {
 public:
  DesktopCoordinator(shared::InputDesktop desktop,
                     std::shared_ptr<shared::DesktopSwitchHandling> desktopSwitch,
                     std::shared_ptr<shared::HelperPosting> posting, shared::HelperLog& log);
  void follow(ObservationStream& observations);
  void observe(const shared::DesktopTracker::Observation& observation);
  // Blocks until the desktop was reported (true), or never will be or `cancel`
  // was requested (false).
  bool firstReport(std::stop_token cancel);
  void whenFirstReported(std::function<void(bool)> callback);

 private:
  std::shared_ptr<shared::DesktopSwitchHandling> desktopSwitch_;
  std::shared_ptr<shared::HelperPosting> posting_;
  shared::HelperLog& log_;
  std::mutex lock_;
  shared::DesktopTracker tracker_;
  bool reported_ = false;
  bool finished_ = false;
  int64_t nextWaiter_ = 0;
  std::map<int64_t, std::function<void(bool)>> waiters_;
};

class DesktopFollower {
 public:
  DesktopFollower(shared::InputDesktop desktop, std::unique_ptr<SessionStateReading> reader,
                  std::shared_ptr<shared::DeadlineScheduler> scheduler, LockNoticeCenter& center,
                  std::shared_ptr<shared::DesktopSwitchHandling> desktopSwitch,
                  std::shared_ptr<shared::HelperPosting> posting, shared::HelperLog& log);
  // Stops, and waits for the follow task to end.
  ~DesktopFollower();
  void start();
  void stop();
  bool firstReport(std::stop_token cancel) { return coordinator_->firstReport(std::move(cancel)); }
  void whenFirstReported(std::function<void(bool)> callback) {
    coordinator_->whenFirstReported(std::move(callback));
  }

 private:
  std::shared_ptr<LockWatcher> watcher_;
  std::shared_ptr<DesktopCoordinator> coordinator_;
  std::unique_ptr<LockNotifications> notifications_;
  std::mutex lock_;
  bool started_ = false;
  std::thread follow_;
};

}  // namespace trd::agent::app
