#include "agent/app/event_injection.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "agent/shared/key_tables.h"

namespace trd::agent::app {

using shared::InputEvent;
using shared::ModifierKey;
using shared::MouseButton;
using shared::ScreenPoint;

uint64_t eventFlags(const std::set<ModifierKey>& modifiers) {
  uint64_t flags = 0;
  for (ModifierKey m : modifiers) {
    switch (m) {
      case ModifierKey::shift:
        flags |= platform::input::kFlagShift;
        break;
      case ModifierKey::control:
        flags |= platform::input::kFlagControl;
        break;
      case ModifierKey::option:
        flags |= platform::input::kFlagOption;
        break;
      case ModifierKey::command:
        flags |= platform::input::kFlagCommand;
        break;
    }
  }
  return flags;
}

// ---- CGEventInputSender ----

CGEventInputSender::CGEventInputSender(std::shared_ptr<platform::input::PostedEvents> events)
    : events_(std::move(events)) {}

bool CGEventInputSender::postMouse(MouseEventType type, ScreenPoint location, int32_t button,
                                   int64_t clickState, uint64_t flags) {
  return events_->PostMouse(type, {location.x, location.y}, button, clickState, flags);
}

bool CGEventInputSender::postKey(uint16_t virtualKey, bool down, uint64_t flags) {
  return events_->PostKey(virtualKey, down, flags);
}

bool CGEventInputSender::postScroll(shared::ScrollDelta delta, std::optional<ScreenPoint> location,
                                    uint64_t flags) {
  std::optional<platform::input::Point> at;
  if (location) at = platform::input::Point{location->x, location->y};
  return events_->PostScroll(delta.vertical, delta.horizontal, at, flags);
}

bool CGEventInputSender::postUnicode(const std::string& text, bool down) {
  return events_->PostUnicode(text, down);
}

ScreenPoint CGEventInputSender::pointerLocation() {
  const auto p = events_->PointerLocation();
  if (!p) return {0, 0};
  return {p->x, p->y};
}

// ---- CGEventInjector ----

namespace {

int32_t SystemButton(MouseButton button) {
  switch (button) {
    case MouseButton::left:
      return 0;
    case MouseButton::right:
      return 1;
    case MouseButton::middle:
      return 2;
    case MouseButton::back:
      return 3;
    case MouseButton::forward:
      return 4;
  }
  return 0;
}

shared::ScreenRect MainDisplayOf(platform::input::PostedEvents& events) {
  const auto r = events.MainDisplayBounds();
  if (!r) return {};
  return {r->x, r->y, r->width, r->height};
}

}  // namespace

CGEventInjector::CGEventInjector(std::unique_ptr<RemoteInputSending> sender,
                                 std::function<shared::ScreenRect()> displayBounds,
                                 std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                 shared::HelperLog& log)
    : sender_(std::move(sender)),
      displayBounds_(std::move(displayBounds)),
      scheduler_(std::move(scheduler)),
      start_(scheduler_->now()),
      log_(log) {}

CGEventInjector::CGEventInjector(std::shared_ptr<platform::input::PostedEvents> events,
                                 std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                 shared::HelperLog& log)
    : CGEventInjector(
          std::make_unique<CGEventInputSender>(events), [events] { return MainDisplayOf(*events); },
          std::move(scheduler), log) {}

void CGEventInjector::inject(InputEvent event) {
  std::lock_guard guard(lock_);
  injectLocked(event.withoutCapsLock());
}

void CGEventInjector::injectLocked(const InputEvent& event) {
  if (!held_.shouldSend(event)) return;
  const uint64_t flags = eventFlags(held_.modifiers());

  if (const auto* move = event.as<InputEvent::PointerMove>()) {
    const ScreenPoint p = shared::PointerMapping::point(move->x, move->y, displayBounds_());
    const auto& buttons = held_.buttons();
    auto holds = [&](MouseButton b) {
      return std::find(buttons.begin(), buttons.end(), b) != buttons.end();
    };
    MouseEventType type = MouseEventType::kMoved;
    int32_t button = 0;
    std::optional<MouseButton> dragging;
    if (buttons.empty()) {
    } else if (holds(MouseButton::left)) {
      type = MouseEventType::kLeftDragged;
      dragging = MouseButton::left;
    } else if (holds(MouseButton::right)) {
      type = MouseEventType::kRightDragged;
      button = 1;
      dragging = MouseButton::right;
    } else {
      type = MouseEventType::kOtherDragged;
      dragging = buttons.front();
      button = SystemButton(*dragging);
    }
    const int64_t clickState = dragging ? clicks_.count(*dragging) : 0;
    sender_->postMouse(type, p, button, clickState, flags);
    lastPoint_ = p;
    return;
  }

  if (const auto* press = event.as<InputEvent::PointerButton>()) {
    const ScreenPoint at = lastPoint_ ? *lastPoint_ : sender_->pointerLocation();
    const int64_t clickState =
        press->pressed
            ? clicks_.press(press->button, at, shared::duration(scheduler_->now(), start_))
            : clicks_.count(press->button);
    MouseEventType type;
    switch (press->button) {
      case MouseButton::left:
        type = press->pressed ? MouseEventType::kLeftDown : MouseEventType::kLeftUp;
        break;
      case MouseButton::right:
        type = press->pressed ? MouseEventType::kRightDown : MouseEventType::kRightUp;
        break;
      default:
        type = press->pressed ? MouseEventType::kOtherDown : MouseEventType::kOtherUp;
        break;
    }
    const bool posted =
        sender_->postMouse(type, at, SystemButton(press->button), clickState, flags);
    // A press counts as held even when it couldn't be posted, so that it is
    // released later; a release that couldn't be posted keeps it held.
    if (press->pressed || posted) held_.sent(event);
    return;
  }

  if (const auto* wheel = event.as<InputEvent::PointerWheel>()) {
    const shared::ScrollDelta delta = wheel_.scroll(wheel->deltaX, wheel->deltaY);
    if (delta.vertical == 0 && delta.horizontal == 0) return;
    sender_->postScroll(delta, lastPoint_, flags);
    return;
  }

  if (const auto* key = event.as<InputEvent::Key>()) {
    const auto vk = shared::MacKeyTable::virtualKey(key->key);
    if (!vk) {
      if (key->pressed) ++unmappedKeys_;
      return;
    }
    shared::HeldInput after = held_;
    after.sent(event);
    const bool posted = sender_->postKey(*vk, key->pressed, eventFlags(after.modifiers()));
    if (key->pressed || posted) held_ = std::move(after);
    return;
  }

  if (const auto* text = event.as<InputEvent::Text>()) {
    const auto steps = shared::TextPlan::steps(text->text);
    if (steps.empty()) return;
    shared::HeldInput copy = held_;
    const std::vector<shared::ScanCode> modifiers = held_.modifierKeys();
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) {
      copy.sent(InputEvent::key(*it, false));
      if (auto vk = shared::MacKeyTable::virtualKey(*it))
        sender_->postKey(*vk, false, eventFlags(copy.modifiers()));
    }
    for (const auto& step : steps) {
      if (const auto* u = step.as<shared::TextStep::Unicode>()) {
        sender_->postUnicode(u->text, true);
        sender_->postUnicode(u->text, false);
        continue;
      }
      const shared::ScanCode code = step.as<shared::TextStep::ReturnKey>()
                                        ? shared::ScanCodes::enter
                                        : shared::ScanCodes::tab;
      if (auto vk = shared::MacKeyTable::virtualKey(code)) {
        sender_->postKey(*vk, true, 0);
        sender_->postKey(*vk, false, 0);
      }
    }
    for (const auto& m : modifiers) {
      copy.sent(InputEvent::key(m, true));
      if (auto vk = shared::MacKeyTable::virtualKey(m))
        sender_->postKey(*vk, true, eventFlags(copy.modifiers()));
    }
  }
}

void CGEventInjector::releaseAll() {
  int64_t n = 0;
  int64_t u = 0;
  {
    std::lock_guard guard(lock_);
    for (const auto& release : held_.releases()) {
      const shared::HeldInput before = held_;
      injectLocked(release);
      if (!(held_ == before)) ++n;
    }
    u = std::exchange(unmappedKeys_, 0);
  }
  if (n > 0 || u > 0) {
    log_.information(
        "Input", fmt::format("Released {} keys and buttons; {} key presses had no Mac key.", n, u));
  }
}

// ---- Caps Lock ----

SystemCapsLock::SystemCapsLock(std::shared_ptr<platform::input::PostedEvents> events)
    : events_(std::move(events)) {}

bool SystemCapsLock::setCapsLock(bool on) { return events_->SetCapsLockState(on); }

std::optional<bool> SystemCapsLock::isCapsLockOn() { return events_->CapsLockState(); }

GatedCapsLock::GatedCapsLock(std::unique_ptr<CapsLockSetting> capsLock, Gate gate)
    : capsLock_(std::move(capsLock)), gate_(std::move(gate)) {}

bool GatedCapsLock::setCapsLock(bool on) {
  return gate_([this, on] { return capsLock_->setCapsLock(on); });
}

std::optional<bool> GatedCapsLock::isCapsLockOn() { return capsLock_->isCapsLockOn(); }

CapsLockFollowing::CapsLockFollowing(std::unique_ptr<shared::InputInjecting> injector,
                                     std::unique_ptr<CapsLockSetting> capsLock,
                                     shared::HelperLog& log)
    : injector_(std::move(injector)), capsLock_(std::move(capsLock)), log_(log) {}

void CapsLockFollowing::inject(InputEvent event) {
  if (const auto* key = event.as<InputEvent::KeyWithCapsLock>()) {
    if (key->pressed) follow(key->capsLock);
    if (key->key == shared::ScanCodes::capsLock) return;
    injector_->inject(InputEvent::key(key->key, key->pressed));
    return;
  }
  injector_->inject(std::move(event));
}

void CapsLockFollowing::follow(bool on) {
  bool warn = false;
  {
    std::lock_guard guard(lock_);
    if (lastSet_ == on && capsLock_->isCapsLockOn() == on) return;
    if (capsLock_->setCapsLock(on)) {
      lastSet_ = on;
      refusing_ = false;
      return;
    }
    lastSet_.reset();
    warn = !refusing_;
    refusing_ = true;
  }
  if (warn) {
    log_.warning(
        "Input",
        "The viewer's Caps Lock state wasn't set: tried again at each key press, logged once.");
  }
}

void CapsLockFollowing::releaseAll() {
  {
    std::lock_guard guard(lock_);
    lastSet_.reset();
  }
  injector_->releaseAll();
}

}  // namespace trd::agent::app
