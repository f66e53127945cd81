// The X server's core XTEST devices: every event posted through XTEST without
// naming a device of its own (as the posted-events and virtual HID stand-ins
// post the viewers' input) arrives from one of these two. Another master
// pointer and keyboard pair has XTEST devices of its own, with other names, so
// these names tell a viewer's injected input from a person's own devices.
#pragma once

#include <string_view>

namespace trd::platform::input {

inline constexpr std::string_view kCoreXTestPointer = "Virtual core XTEST pointer";
inline constexpr std::string_view kCoreXTestKeyboard = "Virtual core XTEST keyboard";

inline constexpr bool IsCoreXTestDevice(std::string_view device_name) {
  return device_name == kCoreXTestPointer || device_name == kCoreXTestKeyboard;
}

}  // namespace trd::platform::input
