#include "agent/shared/desktop_tracker.h"

#include <limits>

namespace trd::agent::shared {

namespace {

const bool* BoolAt(const SessionState::Dictionary& dictionary, std::string_view key,
                   bool& present) {
  const auto it = dictionary.find(key);
  present = it != dictionary.end();
  return present ? std::any_cast<bool>(&it->second) : nullptr;
}

bool LockedFrom(const std::optional<SessionState::Dictionary>& dictionary) {
  if (!dictionary) return true;
  bool present = false;
  const bool* on_console = BoolAt(*dictionary, SessionState::onConsoleKey, present);
  if (on_console == nullptr || !*on_console) return true;
  const bool* locked = BoolAt(*dictionary, SessionState::screenIsLockedKey, present);
  if (!present) return false;
  return locked == nullptr || *locked;
}

}  // namespace

SessionState::SessionState(const std::optional<Dictionary>& dictionary)
    : screenLocked(LockedFrom(dictionary)) {}

std::uint32_t DesktopTracker::AnnounceNext() {
  // After the last value the sequence starts again at 1, never at 0, which
  // means "no desktop announced" to the input side.
  sequence_ = sequence_ == std::numeric_limits<std::uint32_t>::max() ? 1 : sequence_ + 1;
  return sequence_;
}

DesktopTracker::Effect DesktopTracker::Changed(bool locked) const {
  return Effect::post(HelperMessage::desktopChanged(desktop_, sequence_, locked));
}

std::vector<DesktopTracker::Effect> DesktopTracker::observe(const Observation& observation) {
  std::vector<Effect> effects;
  if (const auto* state = std::get_if<SessionState>(&observation.value)) {
    const bool locked = state->screenLocked;
    if (awaitingUnlock_) {
      if (!locked) {
        awaitingUnlock_ = false;
        screenLocked_ = false;
        effects.push_back(Changed(false));
      }
    } else if (screenLocked_ != locked) {
      const std::uint32_t next = AnnounceNext();
      screenLocked_ = locked;
      effects.push_back(Effect::inputBoundary(next));
      effects.push_back(Changed(locked));
    }
  } else if (std::holds_alternative<Observation::UnlockAnnounced>(observation.value)) {
    if (screenLocked_ == true && !awaitingUnlock_) {
      awaitingUnlock_ = true;
      effects.push_back(Effect::inputBoundary(AnnounceNext()));
    }
  } else if (awaitingUnlock_) {  // unlockUnconfirmed
    awaitingUnlock_ = false;
    screenLocked_ = true;
    effects.push_back(Changed(true));
  }
  return effects;
}

}  // namespace trd::agent::shared
