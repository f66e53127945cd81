#include "agent/app/pointer_keeper.h"

namespace trd::agent::app {

SystemPointerWarper::SystemPointerWarper(std::shared_ptr<platform::input::PostedEvents> events)
    : events_(std::move(events)) {}

std::optional<bool> SystemPointerWarper::pointerIsOnMainDisplay() {
  const auto at = events_->PointerLocation();
  const auto bounds = events_->MainDisplayBounds();
  if (!at || !bounds) return std::nullopt;
  return at->x >= bounds->x && at->y >= bounds->y && at->x < bounds->x + bounds->width &&
         at->y < bounds->y + bounds->height;
}

bool SystemPointerWarper::warpToMainDisplayCentre() {
  const auto bounds = events_->MainDisplayBounds();
  if (!bounds) return false;
  return events_->WarpPointer({bounds->x + bounds->width / 2, bounds->y + bounds->height / 2});
}

PointerKeeper::PointerKeeper(std::unique_ptr<PointerWarping> warping,
                             std::shared_ptr<shared::DeadlineScheduler> scheduler,
                             std::chrono::nanoseconds poll, shared::HelperLog& log)
    : warping_(std::move(warping)), scheduler_(std::move(scheduler)), poll_(poll), log_(log) {}

void PointerKeeper::start() {
  int64_t g;
  {
    std::lock_guard guard(lock_);
    if (running_) return;
    running_ = true;
    g = ++generation_;
    moves_.end();
  }
  std::weak_ptr<PointerKeeper> weak = weak_from_this();
  scheduler_->schedule(scheduler_->now(), [weak, g] {
    if (auto self = weak.lock()) self->tick(g);
  });
}

void PointerKeeper::stop() {
  std::lock_guard guard(lock_);
  running_ = false;
}

void PointerKeeper::tick(int64_t generation) {
  if (!keep(generation)) return;
  std::weak_ptr<PointerKeeper> weak = weak_from_this();
  scheduler_->schedule(shared::adding(scheduler_->now(), poll_), [weak, generation] {
    if (auto self = weak.lock()) self->tick(generation);
  });
}

void PointerKeeper::displaysReconfigured() {
  std::weak_ptr<PointerKeeper> weak = weak_from_this();
  scheduler_->schedule(scheduler_->now(), [weak] {
    if (auto self = weak.lock()) self->keep(std::nullopt);
  });
}

bool PointerKeeper::keep(std::optional<int64_t> generation) {
  {
    std::lock_guard guard(lock_);
    if (!running_) return false;
    if (generation && *generation != generation_) return false;
  }
  const auto on = warping_->pointerIsOnMainDisplay();
  if (!on) {
    bool first;
    {
      std::lock_guard guard(lock_);
      first = unreadable_.take();
    }
    if (first)
      log_.warning("Pointer", "Pointer position unreadable; the pointer is left where it is.");
    return true;
  }
  {
    std::lock_guard guard(lock_);
    unreadable_.end();
  }
  if (*on) return true;
  const bool accepted = warping_->warpToMainDisplayCentre();
  const bool moved = accepted && warping_->pointerIsOnMainDisplay() == true;
  bool first;
  {
    std::lock_guard guard(lock_);
    if (moved) {
      first = moves_.take();
      failures_.end();
    } else {
      first = failures_.take();
      moves_.end();
    }
  }
  if (first) {
    if (moved) {
      log_.information("Pointer", "Pointer moved onto the main display.");
    } else if (accepted) {
      log_.warning("Pointer", "Pointer off the main display; moving it had no effect.");
    } else {
      log_.warning("Pointer", "Pointer off the main display; the system refused to move it.");
    }
  }
  return true;
}

}  // namespace trd::agent::app
