// Test support: a main thread that runs posted work and fires timers only
// when the test says so, with a wall clock of the test's.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/ui/main_thread.h"

namespace trd::indicator::testing {

class ManualMainThread final : public platform::ui::MainThread {
 public:
  void post(std::function<void()> work) override {
    {
      std::lock_guard g(lock_);
      posted_.push_back(std::move(work));
    }
    changed_.notify_all();
  }
  std::unique_ptr<Timer> timerAt(WallTime at, std::function<void()> work) override {
    const int id = ++nextTimer_;
    timers_[id] = {at, std::move(work)};
    return std::make_unique<ManualTimer>(this, id);
  }
  WallTime now() const override { return clock; }

  // Runs posted work (on the calling thread, the test's "main thread") until
  // `done` holds, waiting for more posts in between; false after `limit`.
  template <class Done>
  bool runUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      runPosted();
      if (done()) return true;
      std::unique_lock g(lock_);
      if (!changed_.wait_until(g, end, [this] { return !posted_.empty(); })) return false;
    }
  }
  void runPosted() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard g(lock_);
        if (posted_.empty()) return;
        work = std::move(posted_.front());
        posted_.pop_front();
      }
      work();
    }
  }
  // The pending timers' times, earliest first.
  std::vector<WallTime> timers() const {
    std::vector<WallTime> out;
    for (const auto& [id, t] : timers_) out.push_back(t.first);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Moves the clock to `to` and fires the timers due by then.
  void advanceTo(WallTime to) {
    clock = to;
    for (;;) {
      auto due = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.first <= to &&
            (due == timers_.end() || it->second.first < due->second.first))
          due = it;
      }
      if (due == timers_.end()) return;
      auto work = std::move(due->second.second);
      timers_.erase(due);
      work();
    }
  }

  WallTime clock = WallTime(std::chrono::seconds(1'700'000'000));

 private:
  class ManualTimer final : public Timer {
   public:
    ManualTimer(ManualMainThread* main, int id) : main_(main), id_(id) {}
    ~ManualTimer() override { invalidate(); }
    void invalidate() override { main_->timers_.erase(id_); }

   private:
    ManualMainThread* main_;
    int id_;
  };

  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> posted_;
  std::map<int, std::pair<WallTime, std::function<void()>>> timers_;
  int nextTimer_ = 0;
};

}  // namespace trd::indicator::testing
