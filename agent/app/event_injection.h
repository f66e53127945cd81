// Input injection into the user session: the injector turns the viewers'
// input into posted system events (mouse, scroll, keys, typed text), keeps
// what it holds down so that it can release it all, counts clicks and carries
// wheel rests; the Caps Lock follower makes the session's Caps Lock follow the
// viewer's instead of replaying the viewer's Caps Lock key.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/input_mapping.h"
#include "agent/shared/input_state.h"
#include "platform/input/posted_events.h"

namespace trd::agent::app {

using MouseEventType = platform::input::MouseEventType;

// The event flags of a set of modifiers.
uint64_t eventFlags(const std::set<shared::ModifierKey>& modifiers);

// How the injector creates and posts events. Every event it posts carries the
// synthetic-input marker of the platform (here: it comes from the XTEST
// devices). Each post tells whether the event was made and posted.
class RemoteInputSending {
 public:
  virtual ~RemoteInputSending() = default;
  virtual bool postMouse(MouseEventType type, shared::ScreenPoint location, int32_t button,
                         int64_t clickState, uint64_t flags) = 0;
  virtual bool postKey(uint16_t virtualKey, bool down, uint64_t flags) = 0;
  virtual bool postScroll(shared::ScrollDelta delta, std::optional<shared::ScreenPoint> location,
                          uint64_t flags) = 0;
  virtual bool postUnicode(const std::string& text, bool down) = 0;
  // (0, 0) when it can't be read.
  virtual shared::ScreenPoint pointerLocation() = 0;
};

class CGEventInputSender final : public RemoteInputSending {
 public:
  explicit CGEventInputSender(std::shared_ptr<platform::input::PostedEvents> events);
  bool postMouse(MouseEventType type, shared::ScreenPoint location, int32_t button,
                 int64_t clickState, uint64_t flags) override;
  bool postKey(uint16_t virtualKey, bool down, uint64_t flags) override;
  bool postScroll(shared::ScrollDelta delta, std::optional<shared::ScreenPoint> location,
                  uint64_t flags) override;
  bool postUnicode(const std::string& text, bool down) override;
  shared::ScreenPoint pointerLocation() override;

 private:
  std::shared_ptr<platform::input::PostedEvents> events_;
};

class CGEventInjector final : public shared::InputInjecting {
 public:
  CGEventInjector(std::unique_ptr<RemoteInputSending> sender,
                  std::function<shared::ScreenRect()> displayBounds,
                  std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::HelperLog& log);
  // Over the platform's posted events, mapping onto its main display.
  CGEventInjector(std::shared_ptr<platform::input::PostedEvents> events,
                  std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::HelperLog& log);

  void inject(shared::InputEvent event) override;
  // Releases what is held; a release that can't be posted stays held, so a
  // later release of everything tries it again.
  void releaseAll() override;

 private:
  void injectLocked(const shared::InputEvent& event);

  std::unique_ptr<RemoteInputSending> sender_;
  std::function<shared::ScreenRect()> displayBounds_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  shared::UptimeInstant start_;
  shared::HelperLog& log_;

  std::mutex lock_;
  shared::HeldInput held_;
  shared::ClickCounter clicks_;
  shared::WheelMapping wheel_;
  int64_t unmappedKeys_ = 0;
  std::optional<shared::ScreenPoint> lastPoint_;
};

class CapsLockSetting {
 public:
  virtual ~CapsLockSetting() = default;
  virtual bool setCapsLock(bool on) = 0;
  virtual std::optional<bool> isCapsLockOn() = 0;
};

// The keyboard's Caps Lock lock state, through the platform.
class SystemCapsLock final : public CapsLockSetting {
 public:
  explicit SystemCapsLock(std::shared_ptr<platform::input::PostedEvents> events);
  bool setCapsLock(bool on) override;
  std::optional<bool> isCapsLockOn() override;

 private:
  std::shared_ptr<platform::input::PostedEvents> events_;
};

// Lets a change through only when the gate runs it.
class GatedCapsLock final : public CapsLockSetting {
 public:
  using Gate = std::function<bool(const std::function<bool()>&)>;
  GatedCapsLock(std::unique_ptr<CapsLockSetting> capsLock, Gate gate);
  bool setCapsLock(bool on) override;
  std::optional<bool> isCapsLockOn() override;

 private:
  std::unique_ptr<CapsLockSetting> capsLock_;
  Gate gate_;
};

class CapsLockFollowing final : public shared::InputInjecting {
 public:
  CapsLockFollowing(std::unique_ptr<shared::InputInjecting> injector,
                    std::unique_ptr<CapsLockSetting> capsLock, shared::HelperLog& log);
  void inject(shared::InputEvent event) override;
  void releaseAll() override;

 private:
  void follow(bool on);

  std::unique_ptr<shared::InputInjecting> injector_;
  std::unique_ptr<CapsLockSetting> capsLock_;
  shared::HelperLog& log_;
  std::mutex lock_;
  std::optional<bool> lastSet_;
  bool refusing_ = false;
};

}  // namespace trd::agent::app
