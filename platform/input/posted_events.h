// The posted-events facility of the platform: mouse, keyboard, scroll and
// typed-text events put into the console session as if from input devices,
// the pointer's position and the main display's bounds, and the Caps Lock lock
// state. The Linux implementation (x_posted_events.h) injects through the X
// server's XTEST extension, so every event it posts arrives from the server's
// XTEST devices; that is how injected input is told apart from the user's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace trd::platform::input {

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

enum class MouseEventType {
  kMoved,
  kLeftDown,
  kLeftUp,
  kRightDown,
  kRightUp,
  kLeftDragged,
  kRightDragged,
  kOtherDown,
  kOtherUp,
  kOtherDragged,
};

// Mouse buttons by number: 0 left, 1 right, 2 middle, 3 back, 4 forward.
using MouseButtonNumber = int32_t;

// Modifier flags of an event.
enum ModifierFlag : uint64_t {
  kFlagShift = 1u << 0,
  kFlagControl = 1u << 1,
  kFlagOption = 1u << 2,
  kFlagCommand = 1u << 3,
};

class PostedEvents {
 public:
  virtual ~PostedEvents() = default;

  // Each post returns false when the event could not be made (no display
  // server, an unknown key, a text that isn't one character); nothing is posted
  // then. A posted event is delivered in posting order.
  virtual bool PostMouse(MouseEventType type, Point location, MouseButtonNumber button,
                         int64_t click_state, uint64_t flags) = 0;
  virtual bool PostKey(uint16_t virtual_key, bool down, uint64_t flags) = 0;
  // Pixel amounts: vertical positive scrolls up, horizontal positive scrolls
  // left. With a location the pointer is there first.
  virtual bool PostScroll(int32_t vertical, int32_t horizontal, std::optional<Point> location,
                          uint64_t flags) = 0;
  // Types the UTF-8 `text` (one character) as a key of its own, whatever the
  // keyboard layout holds; no modifier applies to it.
  virtual bool PostUnicode(const std::string& text, bool down) = 0;

  // The pointer in global display coordinates; none when it can't be read.
  virtual std::optional<Point> PointerLocation() = 0;
  // Moves the pointer without a mouse event; true when the system did it.
  virtual bool WarpPointer(Point to) = 0;
  // The main display's rectangle in global coordinates; none when unreadable.
  virtual std::optional<Rect> MainDisplayBounds() = 0;

  // The keyboard's Caps Lock lock state.
  virtual std::optional<bool> CapsLockState() = 0;
  virtual bool SetCapsLockState(bool on) = 0;
};

}  // namespace trd::platform::input
