// The keyboard tables of the input stand-in: which X keycode a system virtual
// key code or a HID keyboard usage presses. X servers here use the evdev
// keycodes (the kernel's key number plus 8), Xvfb included, so both tables map
// to that numbering; they are our own, built from the key positions.
#pragma once

#include <cstdint>
#include <optional>

namespace trd::platform::input {

// The X keycode of a virtual key code (the positional codes of the system
// whose events are stood in for), or none for a code without a key here.
std::optional<uint8_t> XKeycodeForVirtualKey(uint16_t virtual_key);

// The X keycode of a usage of the HID keyboard page (0x07): keys 0x04 to
// 0x65 and the modifiers 0xE0 to 0xE7; none for anything else.
std::optional<uint8_t> XKeycodeForHidUsage(uint8_t usage);

}  // namespace trd::platform::input
