#include "agent/app/display_reconfiguration_watch.h"

#include <utility>

namespace trd::agent::app {

DisplayReconfigurationWatch::DisplayReconfigurationWatch(std::function<void()> onChange,
                                                         Registrar registrar,
                                                         std::shared_ptr<base::SerialQueue> main)
    : onChange_(std::move(onChange)), registrar_(std::move(registrar)), main_(std::move(main)) {}

void DisplayReconfigurationWatch::registerWatch() {
  main_->Post([self = shared_from_this()] {
    uint64_t generation;
    {
      std::lock_guard guard(self->lock_);
      generation = ++self->generation_;
    }
    // The system's registration reaches the watch without keeping it alive, and only while it
    // is the watch's current one: a notice the system sends late, after the removal, or for a
    // registration that was replaced, is dropped.
    std::weak_ptr<DisplayReconfigurationWatch> weak = self;
    Registration registration = self->registrar_([weak, generation] {
      if (auto watch = weak.lock()) watch->deliver(generation);
    });
    if (!registration) return;
    Registration replaced;  // removed outside the lock, which its notices take
    {
      std::lock_guard guard(self->lock_);
      self->registered_ = true;
      self->current_ = generation;
      replaced = std::exchange(self->registration_, std::move(registration));
    }
    replaced.reset();
    self->onChange_();
  });
}

void DisplayReconfigurationWatch::deliver(uint64_t generation) {
  // Held while the callback runs, so once a removal has taken the lock no notice of the
  // removed registration is delivered any more.
  std::lock_guard guard(lock_);
  if (registered_ && current_ == generation) onChange_();
}

void DisplayReconfigurationWatch::unregisterWatch() {
  main_->Post([self = shared_from_this()] {
    Registration removed;
    {
      std::lock_guard guard(self->lock_);
      if (!self->registered_) return;
      self->registered_ = false;
      removed = std::move(self->registration_);
    }
    removed.reset();
  });
}

}  // namespace trd::agent::app
