// The keys the agent can inject: named scan codes, and the two lookup tables
// from a scan code to its HID usage (Keyboard/Keypad page) and to the system's
// virtual key code. Both tables are built from constant entry lists once, on
// first use, and are read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

// Scan codes with a name of their own: the keys text typing presses for a line
// break and a tab, the modifiers, and the Caps Lock key.
struct ScanCodes {
  ScanCodes() = delete;
  static constexpr ScanCode enter{0x1C, false};
  static constexpr ScanCode tab{0x0F, false};
  static constexpr ScanCode shiftLeft{0x2A, false};
  static constexpr ScanCode shiftRight{0x36, false};
  static constexpr ScanCode controlLeft{0x1D, false};
  static constexpr ScanCode controlRight{0x1D, true};
  static constexpr ScanCode altLeft{0x38, false};
  static constexpr ScanCode altRight{0x38, true};
  static constexpr ScanCode metaLeft{0x5B, true};
  static constexpr ScanCode metaRight{0x5C, true};
  static constexpr ScanCode capsLock{0x3A, false};
};

template <class Value>
struct KeyTableEntry {
  ScanCode key;
  Value value;
};

// Scan code to HID usage (usage page 0x07), 124 keys.
struct HidKeyTable {
  HidKeyTable() = delete;
  using Entry = KeyTableEntry<std::uint8_t>;
  // The constant list the dictionary is built from, in table order.
  static std::span<const Entry> entries();
  static const std::unordered_map<ScanCode, std::uint8_t>& keys();
  static std::optional<std::uint8_t> usage(ScanCode key);
};

// Scan code to the system's virtual key code, 114 keys.
struct MacKeyTable {
  MacKeyTable() = delete;
  using Entry = KeyTableEntry<std::uint16_t>;
  static std::span<const Entry> entries();
  static const std::unordered_map<ScanCode, std::uint16_t>& keys();
  static std::optional<std::uint16_t> virtualKey(ScanCode key);
};

}  // namespace trd::agent::shared
