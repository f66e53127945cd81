// A pointer or keyboard event as the display server delivered it, before the
// toolkit sees it: its type, numbered as the system numbers event types, the
// input device that produced it, and where it happened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/ui/geometry.h"

namespace trd::platform::ui {

enum class SystemEventType : int32_t {
  leftMouseDown = 1,
  leftMouseUp = 2,
  rightMouseDown = 3,
  rightMouseUp = 4,
  mouseMoved = 5,
  leftMouseDragged = 6,
  rightMouseDragged = 7,
  keyDown = 10,
  keyUp = 11,
  flagsChanged = 12,
  scrollWheel = 22,
  otherMouseDown = 25,
  otherMouseUp = 26,
  otherMouseDragged = 27,
  // Everything else the server delivers (crossing, focus, touch, raw and
  // device-change events) is one type the indicator never treats as input.
  other = 0,
};

struct SystemEvent {
  SystemEventType type = SystemEventType::other;
  // The name of the physical or virtual device the event came from (the slave
  // device, not the master that carried it).
  std::string sourceDevice;
  // The X window the event was delivered to, and the pointer on the screen at
  // that moment, in the panel's coordinates.
  uint32_t window = 0;
  Point screenLocation;
  friend bool operator==(const SystemEvent&, const SystemEvent&) = default;
};

}  // namespace trd::platform::ui
