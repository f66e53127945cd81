#include "agent/app/desktop_follower.h"

#include <fmt/format.h>

#include "ipc/shared_limits.h"

namespace trd::agent::app {

using shared::DesktopTracker;
using Observation = DesktopTracker::Observation;

CGSessionStateReader::CGSessionStateReader(
    std::shared_ptr<const platform::console::SessionDictionarySource> source)
    : source_(std::move(source)) {}

shared::SessionState CGSessionStateReader::read() {
  return shared::SessionState(source_->CurrentDictionary());
}

LoginWindowLockReader::LoginWindowLockReader(Dictionary dictionary)
    : dictionary_(std::move(dictionary)) {}

LoginWindowLockReader::Dictionary LoginWindowLockReader::current(
    std::shared_ptr<const platform::console::SessionDictionarySource> source) {
  return [source] { return source->CurrentDictionary(); };
}

shared::SessionState LoginWindowLockReader::read() { return shared::SessionState(dictionary_()); }

ScreenLockNoticeCenter::ScreenLockNoticeCenter(
    std::shared_ptr<const platform::console::ScreenLockStore> lock)
    : lock_(std::move(lock)) {}

std::shared_ptr<void> ScreenLockNoticeCenter::observe(std::function<void(bool)> notice) {
  int64_t id;
  {
    std::lock_guard guard(mutex_);
    id = next_++;
    observers_.emplace(id, std::move(notice));
    if (!notices_) {
      std::weak_ptr<ScreenLockNoticeCenter> weak = weak_from_this();
      notices_ = platform::console::ScreenLockNotices::Start(lock_, [weak](bool locked) {
        if (auto self = weak.lock()) self->post(locked);
      });
    }
  }
  std::weak_ptr<ScreenLockNoticeCenter> weak = weak_from_this();
  return std::shared_ptr<void>(nullptr, [weak, id](void*) {
    if (auto self = weak.lock()) {
      std::lock_guard guard(self->mutex_);
      self->observers_.erase(id);
    }
  });
}

void ScreenLockNoticeCenter::post(bool locked) {
  std::vector<std::function<void(bool)>> observers;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [id, o] : observers_) observers.push_back(o);
  }
  for (const auto& o : observers) o(locked);
}

LockNotifications::LockNotifications(LockNoticeCenter& center, std::function<void(Kind)> notice)
    : observer_(center.observe([notice = std::move(notice)](bool locked) {
        notice(locked ? Kind::locked : Kind::unlocked);
      })) {}

void ObservationStream::yield(Observation observation) {
  std::lock_guard guard(mutex_);
  if (finished_) return;
  items_.push_back(std::move(observation));
  changed_.notify_one();
}

void ObservationStream::finish() {
  std::lock_guard guard(mutex_);
  finished_ = true;
  changed_.notify_all();
}

std::optional<Observation> ObservationStream::next() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return finished_ || !items_.empty(); });
  if (items_.empty()) return std::nullopt;
  Observation o = std::move(items_.front());
  items_.pop_front();
  return o;
}

// ---- LockWatcher ----

LockWatcher::LockWatcher(std::unique_ptr<SessionStateReading> reader,
                         std::shared_ptr<shared::DeadlineScheduler> scheduler,
                         std::chrono::nanoseconds poll)
    : reader_(std::move(reader)), scheduler_(std::move(scheduler)), poll_(poll) {}

template <class F>
void LockWatcher::at(std::chrono::nanoseconds after, F work) {
  std::weak_ptr<LockWatcher> weak = weak_from_this();
  scheduler_->schedule(shared::adding(scheduler_->now(), after), [weak, work = std::move(work)] {
    if (auto self = weak.lock()) work(*self);
  });
}

void LockWatcher::start() {
  {
    std::lock_guard guard(lock_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  at(std::chrono::nanoseconds(), [](LockWatcher& w) { w.tick(); });
}

void LockWatcher::tick() {
  if (!reading()) return;
  at(poll_, [](LockWatcher& w) { w.tick(); });
}

bool LockWatcher::reading() {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
  }
  const shared::SessionState state = reader_->read();
  std::lock_guard guard(lock_);
  if (!stopped_ && (!last_ || *last_ != state)) {
    last_ = state;
    observations_->yield(Observation::session(state));
  }
  return true;
}

void LockWatcher::nudge() {
  {
    std::lock_guard guard(lock_);
    if (nudgePending_) return;
    nudgePending_ = true;
  }
  at(std::chrono::nanoseconds(), [](LockWatcher& w) {
    {
      std::lock_guard guard(w.lock_);
      w.nudgePending_ = false;
    }
    w.reading();
  });
}

void LockWatcher::unlockAnnounced() {
  {
    std::lock_guard guard(lock_);
    if (announcementPending_) return;
    announcementPending_ = true;
  }
  at(std::chrono::nanoseconds(), [](LockWatcher& w) {
    {
      std::lock_guard guard(w.lock_);
      if (!w.stopped_) w.observations_->yield(Observation::unlockAnnounced());
    }
    w.reading();
  });
  at(unlockRecheck, [](LockWatcher& w) { w.reading(); });
  at(unlockConfirmation, [](LockWatcher& w) {
    std::lock_guard guard(w.lock_);
    w.announcementPending_ = false;
    if (!w.stopped_) w.observations_->yield(Observation::unlockUnconfirmed());
  });
}

void LockWatcher::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
  observations_->finish();
}

// ---- DesktopCoordinator ----

DesktopCoordinator::DesktopCoordinator(shared::InputDesktop desktop,
                                       std::shared_ptr<shared::DesktopSwitchHandling> desktopSwitch,
                                       std::shared_ptr<shared::HelperPosting> posting,
                                       shared::HelperLog& log)
    : desktopSwitch_(std::move(desktopSwitch)),
      posting_(std::move(posting)),
      log_(log),
      tracker_(desktop) {}

void DesktopCoordinator::follow(ObservationStream& observations) {
  while (auto o = observations.next()) observe(*o);
  std::map<int64_t, std::function<void(bool)>> taken;
  {
    std::lock_guard guard(lock_);
    finished_ = true;
    taken.swap(waiters_);
  }
  for (auto& [id, w] : taken) w(false);
}

void DesktopCoordinator::observe(const Observation& observation) {
  std::map<int64_t, std::function<void(bool)>> taken;
  {
    std::lock_guard guard(lock_);
    bool posted = false;
    for (const auto& effect : tracker_.observe(observation)) {
      if (const auto* boundary = effect.as<DesktopTracker::Effect::InputBoundary>()) {
        desktopSwitch_->desktopWillSwitch(boundary->sequence);
        continue;
      }
      const auto& message = effect.as<DesktopTracker::Effect::Post>()->message;
      if (!posting_->post(message)) {
        log_.information("Desktop", "DesktopChanged not posted: the outbox is closed.");
        continue;
      }
      posted = true;
      if (const auto* changed = message.as<shared::HelperMessage::DesktopChanged>()) {
        log_.information("Desktop",
                         fmt::format("Desktop switch {}, screen locked: {}.", changed->sequence,
                                     changed->screenLocked ? "true" : "false"));
      }
    }
    if (posted && !reported_) {
      reported_ = true;
      taken.swap(waiters_);
    }
  }
  for (auto& [id, w] : taken) w(true);
}

void DesktopCoordinator::whenFirstReported(std::function<void(bool)> callback) {
  bool now = false;
  bool value = false;
  {
    std::lock_guard guard(lock_);
    if (reported_ || finished_) {
      now = true;
      value = reported_;
    } else {
      waiters_.emplace(nextWaiter_++, std::move(callback));
    }
  }
  if (now) callback(value);
}

bool DesktopCoordinator::firstReport(std::stop_token cancel) {
  struct Answer {
    std::mutex m;
    std::condition_variable cv;
    std::optional<bool> value;
  };
  auto answer = std::make_shared<Answer>();
  auto give = [answer](bool v) {
    std::lock_guard g(answer->m);
    if (!answer->value) answer->value = v;
    answer->cv.notify_all();
  };
  std::optional<int64_t> id;
  {
    std::lock_guard guard(lock_);
    if (reported_ || finished_ || cancel.stop_requested()) return reported_;
    id = nextWaiter_++;
    waiters_.emplace(*id, give);
  }
  std::stop_callback on_cancel(cancel, [this, id, give] {
    std::function<void(bool)> removed;
    {
      std::lock_guard guard(lock_);
      auto it = waiters_.find(*id);
      if (it != waiters_.end()) {
        removed = std::move(it->second);
        waiters_.erase(it);
      }
    }
    if (removed) removed(false);
  });
  std::unique_lock lock(answer->m);
  answer->cv.wait(lock, [&] { return answer->value.has_value(); });
  return *answer->value;
}

// ---- DesktopFollower ----

DesktopFollower::DesktopFollower(shared::InputDesktop desktop,
                                 std::unique_ptr<SessionStateReading> reader,
                                 std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                 LockNoticeCenter& center,
                                 std::shared_ptr<shared::DesktopSwitchHandling> desktopSwitch,
                                 std::shared_ptr<shared::HelperPosting> posting,
                                 shared::HelperLog& log)
    : watcher_(std::make_shared<LockWatcher>(std::move(reader), std::move(scheduler),
                                             ipc::CaptureLimits::desktopPoll)),
      coordinator_(std::make_shared<DesktopCoordinator>(desktop, std::move(desktopSwitch),
                                                        std::move(posting), log)) {
  std::weak_ptr<LockWatcher> weak = watcher_;
  notifications_ =
      std::make_unique<LockNotifications>(center, [weak](LockNotifications::Kind kind) {
        auto watcher = weak.lock();
        if (!watcher) return;
        if (kind == LockNotifications::Kind::unlocked) {
          watcher->unlockAnnounced();
        } else {
          watcher->nudge();
        }
      });
}

DesktopFollower::~DesktopFollower() {
  notifications_.reset();
  watcher_->stop();
  if (follow_.joinable()) {
    if (follow_.get_id() == std::this_thread::get_id()) {
      follow_.detach();
    } else {
      follow_.join();
    }
  }
}

void DesktopFollower::start() {
  {
    std::lock_guard guard(lock_);
    if (started_) return;
    started_ = true;
  }
  follow_ = std::thread([coordinator = coordinator_, stream = watcher_->observations()] {
    base::SetCurrentThreadName("Desktop.follow");
    coordinator->follow(*stream);
  });
  watcher_->start();
}

void DesktopFollower::stop() { watcher_->stop(); }

}  // namespace trd::agent::app
