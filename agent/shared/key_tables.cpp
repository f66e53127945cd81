#include "agent/shared/key_tables.h"

namespace trd::agent::shared {

namespace {

// Comments give the physical key by its W3C KeyboardEvent code name.
constexpr HidKeyTable::Entry kHidEntries[] = {
    {{0x29, false}, 0x35},  // Backquote
    {{0x02, false}, 0x1E},  // Digit1
    {{0x03, false}, 0x1F},  // Digit2
    {{0x04, false}, 0x20},  // Digit3
    {{0x05, false}, 0x21},  // Digit4
    {{0x06, false}, 0x22},  // Digit5
    {{0x07, false}, 0x23},  // Digit6
    {{0x08, false}, 0x24},  // Digit7
    {{0x09, false}, 0x25},  // Digit8
    {{0x0A, false}, 0x26},  // Digit9
    {{0x0B, false}, 0x27},  // Digit0
    {{0x0C, false}, 0x2D},  // Minus
    {{0x0D, false}, 0x2E},  // Equal
    {{0x10, false}, 0x14},  // KeyQ
    {{0x11, false}, 0x1A},  // KeyW
    {{0x12, false}, 0x08},  // KeyE
    {{0x13, false}, 0x15},  // KeyR
    {{0x14, false}, 0x17},  // KeyT
    {{0x15, false}, 0x1C},  // KeyY
    {{0x16, false}, 0x18},  // KeyU
    {{0x17, false}, 0x0C},  // KeyI
    {{0x18, false}, 0x12},  // KeyO
    {{0x19, false}, 0x13},  // KeyP
    {{0x1A, false}, 0x2F},  // BracketLeft
    {{0x1B, false}, 0x30},  // BracketRight
    {{0x1E, false}, 0x04},  // KeyA
    {{0x1F, false}, 0x16},  // KeyS
    {{0x20, false}, 0x07},  // KeyD
    {{0x21, false}, 0x09},  // KeyF
    {{0x22, false}, 0x0A},  // KeyG
    {{0x23, false}, 0x0B},  // KeyH
    {{0x24, false}, 0x0D},  // KeyJ
    {{0x25, false}, 0x0E},  // KeyK
    {{0x26, false}, 0x0F},  // KeyL
    {{0x27, false}, 0x33},  // Semicolon
    {{0x28, false}, 0x34},  // Quote
    {{0x2B, false}, 0x31},  // Backslash
    {{0x2C, false}, 0x1D},  // KeyZ
    {{0x2D, false}, 0x1B},  // KeyX
    {{0x2E, false}, 0x06},  // KeyC
    {{0x2F, false}, 0x19},  // KeyV
    {{0x30, false}, 0x05},  // KeyB
    {{0x31, false}, 0x11},  // KeyN
    {{0x32, false}, 0x10},  // KeyM
    {{0x33, false}, 0x36},  // Comma
    {{0x34, false}, 0x37},  // Period
    {{0x35, false}, 0x38},  // Slash
    {{0x56, false}, 0x64},  // IntlBackslash
    {{0x73, false}, 0x87},  // IntlRo
    {{0x7D, false}, 0x89},  // IntlYen
    {{0x01, false}, 0x29},  // Escape
    {{0x0E, false}, 0x2A},  // Backspace
    {{0x0F, false}, 0x2B},  // Tab
    {{0x1C, false}, 0x28},  // Enter
    {{0x1D, false}, 0xE0},  // ControlLeft
    {{0x1D, true}, 0xE4},   // ControlRight
    {{0x2A, false}, 0xE1},  // ShiftLeft
    {{0x36, false}, 0xE5},  // ShiftRight
    {{0x38, false}, 0xE2},  // AltLeft
    {{0x38, true}, 0xE6},   // AltRight
    {{0x39, false}, 0x2C},  // Space
    {{0x3A, false}, 0x39},  // CapsLock
    {{0x5B, true}, 0xE3},   // MetaLeft
    {{0x5C, true}, 0xE7},   // MetaRight
    {{0x5D, true}, 0x65},   // ContextMenu
    {{0x70, false}, 0x88},  // KanaMode
    {{0x79, false}, 0x8A},  // Convert
    {{0x7B, false}, 0x8B},  // NonConvert
    {{0x3B, false}, 0x3A},  // F1
    {{0x3C, false}, 0x3B},  // F2
    {{0x3D, false}, 0x3C},  // F3
    {{0x3E, false}, 0x3D},  // F4
    {{0x3F, false}, 0x3E},  // F5
    {{0x40, false}, 0x3F},  // F6
    {{0x41, false}, 0x40},  // F7
    {{0x42, false}, 0x41},  // F8
    {{0x43, false}, 0x42},  // F9
    {{0x44, false}, 0x43},  // F10
    {{0x57, false}, 0x44},  // F11
    {{0x58, false}, 0x45},  // F12
    {{0x64, false}, 0x68},  // F13
    {{0x65, false}, 0x69},  // F14
    {{0x66, false}, 0x6A},  // F15
    {{0x67, false}, 0x6B},  // F16
    {{0x68, false}, 0x6C},  // F17
    {{0x69, false}, 0x6D},  // F18
    {{0x6A, false}, 0x6E},  // F19
    {{0x6B, false}, 0x6F},  // F20
    {{0x6C, false}, 0x70},  // F21
    {{0x6D, false}, 0x71},  // F22
    {{0x6E, false}, 0x72},  // F23
    {{0x76, false}, 0x73},  // F24
    {{0x37, true}, 0x46},   // PrintScreen
    {{0x46, false}, 0x47},  // ScrollLock
    {{0x45, false}, 0x48},  // Pause
    {{0x52, true}, 0x49},   // Insert
    {{0x53, true}, 0x4C},   // Delete
    {{0x47, true}, 0x4A},   // Home
    {{0x4F, true}, 0x4D},   // End
    {{0x49, true}, 0x4B},   // PageUp
    {{0x51, true}, 0x4E},   // PageDown
    {{0x48, true}, 0x52},   // ArrowUp
    {{0x4B, true}, 0x50},   // ArrowLeft
    {{0x4D, true}, 0x4F},   // ArrowRight
    {{0x50, true}, 0x51},   // ArrowDown
    {{0x45, true}, 0x53},   // NumLock
    {{0x35, true}, 0x54},   // NumpadDivide
    {{0x37, false}, 0x55},  // NumpadMultiply
    {{0x4A, false}, 0x56},  // NumpadSubtract
    {{0x4E, false}, 0x57},  // NumpadAdd
    {{0x1C, true}, 0x58},   // NumpadEnter
    {{0x53, false}, 0x63},  // NumpadDecimal
    {{0x59, false}, 0x67},  // NumpadEqual
    {{0x7E, false}, 0x85},  // NumpadComma
    {{0x52, false}, 0x62},  // Numpad0
    {{0x4F, false}, 0x59},  // Numpad1
    {{0x50, false}, 0x5A},  // Numpad2
    {{0x51, false}, 0x5B},  // Numpad3
    {{0x4B, false}, 0x5C},  // Numpad4
    {{0x4C, false}, 0x5D},  // Numpad5
    {{0x4D, false}, 0x5E},  // Numpad6
    {{0x47, false}, 0x5F},  // Numpad7
    {{0x48, false}, 0x60},  // Numpad8
    {{0x49, false}, 0x61},  // Numpad9
};
static_assert(std::size(kHidEntries) == 124);

// The same keys in the same order, less those with no virtual key code
// (KanaMode, Convert, NonConvert, F21 to F24, PrintScreen, ScrollLock, Pause).
constexpr MacKeyTable::Entry kMacEntries[] = {
    {{0x29, false}, 0x32},  // Backquote
    {{0x02, false}, 0x12},  // Digit1
    {{0x03, false}, 0x13},  // Digit2
    {{0x04, false}, 0x14},  // Digit3
    {{0x05, false}, 0x15},  // Digit4
    {{0x06, false}, 0x17},  // Digit5
    {{0x07, false}, 0x16},  // Digit6
    {{0x08, false}, 0x1A},  // Digit7
    {{0x09, false}, 0x1C},  // Digit8
    {{0x0A, false}, 0x19},  // Digit9
    {{0x0B, false}, 0x1D},  // Digit0
    {{0x0C, false}, 0x1B},  // Minus
    {{0x0D, false}, 0x18},  // Equal
    {{0x10, false}, 0x0C},  // KeyQ
    {{0x11, false}, 0x0D},  // KeyW
    {{0x12, false}, 0x0E},  // KeyE
    {{0x13, false}, 0x0F},  // KeyR
    {{0x14, false}, 0x11},  // KeyT
    {{0x15, false}, 0x10},  // KeyY
    {{0x16, false}, 0x20},  // KeyU
    {{0x17, false}, 0x22},  // KeyI
    {{0x18, false}, 0x1F},  // KeyO
    {{0x19, false}, 0x23},  // KeyP
    {{0x1A, false}, 0x21},  // BracketLeft
    {{0x1B, false}, 0x1E},  // BracketRight
    {{0x1E, false}, 0x00},  // KeyA
    {{0x1F, false}, 0x01},  // KeyS
    {{0x20, false}, 0x02},  // KeyD
    {{0x21, false}, 0x03},  // KeyF
    {{0x22, false}, 0x05},  // KeyG
    {{0x23, false}, 0x04},  // KeyH
    {{0x24, false}, 0x26},  // KeyJ
    {{0x25, false}, 0x28},  // KeyK
    {{0x26, false}, 0x25},  // KeyL
    {{0x27, false}, 0x29},  // Semicolon
    {{0x28, false}, 0x27},  // Quote
    {{0x2B, false}, 0x2A},  // Backslash
    {{0x2C, false}, 0x06},  // KeyZ
    {{0x2D, false}, 0x07},  // KeyX
    {{0x2E, false}, 0x08},  // KeyC
    {{0x2F, false}, 0x09},  // KeyV
    {{0x30, false}, 0x0B},  // KeyB
    {{0x31, false}, 0x2D},  // KeyN
    {{0x32, false}, 0x2E},  // KeyM
    {{0x33, false}, 0x2B},  // Comma
    {{0x34, false}, 0x2F},  // Period
    {{0x35, false}, 0x2C},  // Slash
    {{0x56, false}, 0x0A},  // IntlBackslash
    {{0x73, false}, 0x5E},  // IntlRo
    {{0x7D, false}, 0x5D},  // IntlYen
    {{0x01, false}, 0x35},  // Escape
    {{0x0E, false}, 0x33},  // Backspace
    {{0x0F, false}, 0x30},  // Tab
    {{0x1C, false}, 0x24},  // Enter
    {{0x1D, false}, 0x3B},  // ControlLeft
    {{0x1D, true}, 0x3E},   // ControlRight
    {{0x2A, false}, 0x38},  // ShiftLeft
    {{0x36, false}, 0x3C},  // ShiftRight
    {{0x38, false}, 0x3A},  // AltLeft
    {{0x38, true}, 0x3D},   // AltRight
    {{0x39, false}, 0x31},  // Space
    {{0x3A, false}, 0x39},  // CapsLock
    {{0x5B, true}, 0x37},   // MetaLeft
    {{0x5C, true}, 0x36},   // MetaRight
    {{0x5D, true}, 0x6E},   // ContextMenu
    {{0x3B, false}, 0x7A},  // F1
    {{0x3C, false}, 0x78},  // F2
    {{0x3D, false}, 0x63},  // F3
    {{0x3E, false}, 0x76},  // F4
    {{0x3F, false}, 0x60},  // F5
    {{0x40, false}, 0x61},  // F6
    {{0x41, false}, 0x62},  // F7
    {{0x42, false}, 0x64},  // F8
    {{0x43, false}, 0x65},  // F9
    {{0x44, false}, 0x6D},  // F10
    {{0x57, false}, 0x67},  // F11
    {{0x58, false}, 0x6F},  // F12
    {{0x64, false}, 0x69},  // F13
    {{0x65, false}, 0x6B},  // F14
    {{0x66, false}, 0x71},  // F15
    {{0x67, false}, 0x6A},  // F16
    {{0x68, false}, 0x40},  // F17
    {{0x69, false}, 0x4F},  // F18
    {{0x6A, false}, 0x50},  // F19
    {{0x6B, false}, 0x5A},  // F20
    {{0x52, true}, 0x72},   // Insert
    {{0x53, true}, 0x75},   // Delete
    {{0x47, true}, 0x73},   // Home
    {{0x4F, true}, 0x77},   // End
    {{0x49, true}, 0x74},   // PageUp
    {{0x51, true}, 0x79},   // PageDown
    {{0x48, true}, 0x7E},   // ArrowUp
    {{0x4B, true}, 0x7B},   // ArrowLeft
    {{0x4D, true}, 0x7C},   // ArrowRight
    {{0x50, true}, 0x7D},   // ArrowDown
    {{0x45, true}, 0x47},   // NumLock
    {{0x35, true}, 0x4B},   // NumpadDivide
    {{0x37, false}, 0x43},  // NumpadMultiply
    {{0x4A, false}, 0x4E},  // NumpadSubtract
    {{0x4E, false}, 0x45},  // NumpadAdd
    {{0x1C, true}, 0x4C},   // NumpadEnter
    {{0x53, false}, 0x41},  // NumpadDecimal
    {{0x59, false}, 0x51},  // NumpadEqual
    {{0x7E, false}, 0x5F},  // NumpadComma
    {{0x52, false}, 0x52},  // Numpad0
    {{0x4F, false}, 0x53},  // Numpad1
    {{0x50, false}, 0x54},  // Numpad2
    {{0x51, false}, 0x55},  // Numpad3
    {{0x4B, false}, 0x56},  // Numpad4
    {{0x4C, false}, 0x57},  // Numpad5
    {{0x4D, false}, 0x58},  // Numpad6
    {{0x47, false}, 0x59},  // Numpad7
    {{0x48, false}, 0x5B},  // Numpad8
    {{0x49, false}, 0x5C},  // Numpad9
};
static_assert(std::size(kMacEntries) == 114);

template <class Value, std::size_t N>
std::unordered_map<ScanCode, Value> Build(const KeyTableEntry<Value> (&entries)[N]) {
  std::unordered_map<ScanCode, Value> map;
  map.reserve(N);
  for (const auto& entry : entries) map.emplace(entry.key, entry.value);
  return map;
}

}  // namespace

std::span<const HidKeyTable::Entry> HidKeyTable::entries() { return kHidEntries; }

const std::unordered_map<ScanCode, std::uint8_t>& HidKeyTable::keys() {
  static const auto* const map = new std::unordered_map<ScanCode, std::uint8_t>(Build(kHidEntries));
  return *map;
}

std::optional<std::uint8_t> HidKeyTable::usage(ScanCode key) {
  const auto& map = keys();
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

std::span<const MacKeyTable::Entry> MacKeyTable::entries() { return kMacEntries; }

const std::unordered_map<ScanCode, std::uint16_t>& MacKeyTable::keys() {
  static const auto* const map =
      new std::unordered_map<ScanCode, std::uint16_t>(Build(kMacEntries));
  return *map;
}

std::optional<std::uint16_t> MacKeyTable::virtualKey(ScanCode key) {
  const auto& map = keys();
  const auto it = map.find(key);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

}  // namespace trd::agent::shared
