#include "agent/app/display_reconfiguration_watch.h"

namespace trd::agent::app {

DisplayReconfigurationWatch::DisplayReconfigurationWatch(std::function<void()> onChange,
                                                         Registrar registrar,
                                                         std::shared_ptr<base::SerialQueue> main)
    : onChange_(std::move(onChange)), registrar_(std::move(registrar)), main_(std::move(main)) {}

void DisplayReconfigurationWatch::registerWatch() {
  main_->Post([self = shared_from_this()] {
    // The system's registration reaches the watch without keeping it alive.
    std::weak_ptr<DisplayReconfigurationWatch> weak = self;
    Registration registration = self->registrar_([weak] {
      if (auto watch = weak.lock()) watch->onChange_();
    });
    if (!registration) return;
    {
      std::lock_guard guard(self->lock_);
      self->registered_ = true;
      self->registration_ = std::move(registration);
    }
    self->onChange_();
  });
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
