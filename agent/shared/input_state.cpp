#include "agent/shared/input_state.h"

#include <algorithm>
#include <cmath>

#include "ipc/shared_limits.h"

namespace trd::agent::shared {

std::int64_t ClickCounter::press(MouseButton button, ScreenPoint location,
                                 std::chrono::nanoseconds time) {
  std::int64_t count = 1;
  if (last_ && last_->button == button && time - last_->time <= interval &&
      std::abs(location.x - last_->location.x) <= maxDistance &&
      std::abs(location.y - last_->location.y) <= maxDistance) {
    count = last_->count + 1;
  }
  last_ = Press{button, location, time, count};
  releaseCounts_[button] = count;
  return count;
}

std::int64_t ClickCounter::count(MouseButton button) const {
  const auto it = releaseCounts_.find(button);
  return it == releaseCounts_.end() ? 1 : it->second;
}

std::optional<ModifierKey> modifierKey(ScanCode key) {
  switch (key.code) {
    case 0x2A:
    case 0x36:
      if (!key.extended) return ModifierKey::shift;
      break;
    case 0x1D:
      return ModifierKey::control;
    case 0x38:
      return ModifierKey::option;
    case 0x5B:
    case 0x5C:
      if (key.extended) return ModifierKey::command;
      break;
    default:
      break;
  }
  return std::nullopt;
}

namespace {

template <class T>
bool Contains(const std::vector<T>& list, const T& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Removes `value` wherever it stands and, for a press, appends it at the end.
template <class T>
void Record(std::vector<T>& list, const T& value, bool pressed) {
  std::erase(list, value);
  if (pressed) list.push_back(value);
}

}  // namespace

bool HeldInput::shouldSend(const InputEvent& event) const {
  if (const auto* button = event.as<InputEvent::PointerButton>()) {
    return button->pressed || Contains(buttons_, button->button);
  }
  if (const auto* key = event.as<InputEvent::Key>()) {
    return key->pressed || Contains(keys_, key->key);
  }
  return true;
}

void HeldInput::sent(const InputEvent& event) {
  if (const auto* button = event.as<InputEvent::PointerButton>()) {
    Record(buttons_, button->button, button->pressed);
  } else if (const auto* key = event.as<InputEvent::Key>()) {
    Record(keys_, key->key, key->pressed);
  }
}

std::vector<InputEvent> HeldInput::releases() const {
  std::vector<InputEvent> out;
  out.reserve(buttons_.size() + keys_.size());
  for (auto it = buttons_.rbegin(); it != buttons_.rend(); ++it) {
    out.push_back(InputEvent::pointerButton(*it, false));
  }
  for (auto it = keys_.rbegin(); it != keys_.rend(); ++it)
    out.push_back(InputEvent::key(*it, false));
  return out;
}

std::vector<ScanCode> HeldInput::modifierKeys() const {
  std::vector<ScanCode> out;
  for (const ScanCode& key : keys_) {
    if (modifierKey(key)) out.push_back(key);
  }
  return out;
}

std::set<ModifierKey> HeldInput::modifiers() const {
  std::set<ModifierKey> out;
  for (const ScanCode& key : keys_) {
    if (const auto modifier = modifierKey(key)) out.insert(*modifier);
  }
  return out;
}

bool PendingInput::post(InputEvent event, std::uint32_t desktopSequence) {
  if (desktop_ == 0 || desktopSequence != desktop_) return false;
  if (event.as<InputEvent::PointerMove>() && !waiting_.empty()) {
    const InputEvent* last = waiting_.back().event();
    if (last != nullptr && last->as<InputEvent::PointerMove>()) {
      waiting_.back() = Item::input(std::move(event));
      return true;
    }
  }
  if (count() >= ipc::PendingInputLimits::capacity) return false;
  waiting_.push_back(Item::input(std::move(event)));
  return true;
}

void PendingInput::postStopVideo() {
  if (!waiting_.empty() && waiting_.back().isStopVideo()) return;
  waiting_.push_back(Item::stopVideo());
}

void PendingInput::switchDesktop(std::uint32_t sequence) {
  waiting_.clear();
  desktop_ = sequence;
}

void PendingInput::removeAll() { waiting_.clear(); }

std::optional<PendingInput::Item> PendingInput::take() {
  if (waiting_.empty()) return std::nullopt;
  Item item = std::move(waiting_.front());
  waiting_.pop_front();
  return item;
}

}  // namespace trd::agent::shared
