#include "agent/shared/key_tables.h"

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace trd::agent::shared {
namespace {

// The key list as published for the injectors: key name, scan code, extended,
// HID usage, virtual key code ("-" for none), in table order.
constexpr const char* kReference = R"(
Backquote 0x29 no 0x35 0x32
Digit1 0x02 no 0x1E 0x12
Digit2 0x03 no 0x1F 0x13
Digit3 0x04 no 0x20 0x14
Digit4 0x05 no 0x21 0x15
Digit5 0x06 no 0x22 0x17
Digit6 0x07 no 0x23 0x16
Digit7 0x08 no 0x24 0x1A
Digit8 0x09 no 0x25 0x1C
Digit9 0x0A no 0x26 0x19
Digit0 0x0B no 0x27 0x1D
Minus 0x0C no 0x2D 0x1B
Equal 0x0D no 0x2E 0x18
KeyQ 0x10 no 0x14 0x0C
KeyW 0x11 no 0x1A 0x0D
KeyE 0x12 no 0x08 0x0E
KeyR 0x13 no 0x15 0x0F
KeyT 0x14 no 0x17 0x11
KeyY 0x15 no 0x1C 0x10
KeyU 0x16 no 0x18 0x20
KeyI 0x17 no 0x0C 0x22
KeyO 0x18 no 0x12 0x1F
KeyP 0x19 no 0x13 0x23
BracketLeft 0x1A no 0x2F 0x21
BracketRight 0x1B no 0x30 0x1E
KeyA 0x1E no 0x04 0x00
KeyS 0x1F no 0x16 0x01
KeyD 0x20 no 0x07 0x02
KeyF 0x21 no 0x09 0x03
KeyG 0x22 no 0x0A 0x05
KeyH 0x23 no 0x0B 0x04
KeyJ 0x24 no 0x0D 0x26
KeyK 0x25 no 0x0E 0x28
KeyL 0x26 no 0x0F 0x25
Semicolon 0x27 no 0x33 0x29
Quote 0x28 no 0x34 0x27
Backslash 0x2B no 0x31 0x2A
KeyZ 0x2C no 0x1D 0x06
KeyX 0x2D no 0x1B 0x07
KeyC 0x2E no 0x06 0x08
KeyV 0x2F no 0x19 0x09
KeyB 0x30 no 0x05 0x0B
KeyN 0x31 no 0x11 0x2D
KeyM 0x32 no 0x10 0x2E
Comma 0x33 no 0x36 0x2B
Period 0x34 no 0x37 0x2F
Slash 0x35 no 0x38 0x2C
IntlBackslash 0x56 no 0x64 0x0A
IntlRo 0x73 no 0x87 0x5E
IntlYen 0x7D no 0x89 0x5D
Escape 0x01 no 0x29 0x35
Backspace 0x0E no 0x2A 0x33
Tab 0x0F no 0x2B 0x30
Enter 0x1C no 0x28 0x24
ControlLeft 0x1D no 0xE0 0x3B
ControlRight 0x1D yes 0xE4 0x3E
ShiftLeft 0x2A no 0xE1 0x38
ShiftRight 0x36 no 0xE5 0x3C
AltLeft 0x38 no 0xE2 0x3A
AltRight 0x38 yes 0xE6 0x3D
Space 0x39 no 0x2C 0x31
CapsLock 0x3A no 0x39 0x39
MetaLeft 0x5B yes 0xE3 0x37
MetaRight 0x5C yes 0xE7 0x36
ContextMenu 0x5D yes 0x65 0x6E
KanaMode 0x70 no 0x88 -
Convert 0x79 no 0x8A -
NonConvert 0x7B no 0x8B -
F1 0x3B no 0x3A 0x7A
F2 0x3C no 0x3B 0x78
F3 0x3D no 0x3C 0x63
F4 0x3E no 0x3D 0x76
F5 0x3F no 0x3E 0x60
F6 0x40 no 0x3F 0x61
F7 0x41 no 0x40 0x62
F8 0x42 no 0x41 0x64
F9 0x43 no 0x42 0x65
F10 0x44 no 0x43 0x6D
F11 0x57 no 0x44 0x67
F12 0x58 no 0x45 0x6F
F13 0x64 no 0x68 0x69
F14 0x65 no 0x69 0x6B
F15 0x66 no 0x6A 0x71
F16 0x67 no 0x6B 0x6A
F17 0x68 no 0x6C 0x40
F18 0x69 no 0x6D 0x4F
F19 0x6A no 0x6E 0x50
F20 0x6B no 0x6F 0x5A
F21 0x6C no 0x70 -
F22 0x6D no 0x71 -
F23 0x6E no 0x72 -
F24 0x76 no 0x73 -
PrintScreen 0x37 yes 0x46 -
ScrollLock 0x46 no 0x47 -
Pause 0x45 no 0x48 -
Insert 0x52 yes 0x49 0x72
Delete 0x53 yes 0x4C 0x75
Home 0x47 yes 0x4A 0x73
End 0x4F yes 0x4D 0x77
PageUp 0x49 yes 0x4B 0x74
PageDown 0x51 yes 0x4E 0x79
ArrowUp 0x48 yes 0x52 0x7E
ArrowLeft 0x4B yes 0x50 0x7B
ArrowRight 0x4D yes 0x4F 0x7C
ArrowDown 0x50 yes 0x51 0x7D
NumLock 0x45 yes 0x53 0x47
NumpadDivide 0x35 yes 0x54 0x4B
NumpadMultiply 0x37 no 0x55 0x43
NumpadSubtract 0x4A no 0x56 0x4E
NumpadAdd 0x4E no 0x57 0x45
NumpadEnter 0x1C yes 0x58 0x4C
NumpadDecimal 0x53 no 0x63 0x41
NumpadEqual 0x59 no 0x67 0x51
NumpadComma 0x7E no 0x85 0x5F
Numpad0 0x52 no 0x62 0x52
Numpad1 0x4F no 0x59 0x53
Numpad2 0x50 no 0x5A 0x54
Numpad3 0x51 no 0x5B 0x55
Numpad4 0x4B no 0x5C 0x56
Numpad5 0x4C no 0x5D 0x57
Numpad6 0x4D no 0x5E 0x58
Numpad7 0x47 no 0x5F 0x59
Numpad8 0x48 no 0x60 0x5B
Numpad9 0x49 no 0x61 0x5C
)";

struct Row {
  std::string name;
  ScanCode key;
  std::uint8_t usage;
  std::optional<std::uint16_t> virtual_key;
};

std::vector<Row> ReferenceRows() {
  std::vector<Row> rows;
  std::istringstream in(kReference);
  std::string name, code, extended, usage, virtual_key;
  while (in >> name >> code >> extended >> usage >> virtual_key) {
    Row row{name,
            ScanCode{static_cast<std::uint8_t>(std::stoul(code, nullptr, 16)), extended == "yes"},
            static_cast<std::uint8_t>(std::stoul(usage, nullptr, 16)), std::nullopt};
    if (virtual_key != "-")
      row.virtual_key = static_cast<std::uint16_t>(std::stoul(virtual_key, nullptr, 16));
    rows.push_back(row);
  }
  return rows;
}

TEST(KeyTablesTest, EntriesMatchTheReferenceInOrder) {
  const std::vector<Row> rows = ReferenceRows();
  ASSERT_EQ(rows.size(), 124u);
  const auto hid = HidKeyTable::entries();
  const auto mac = MacKeyTable::entries();
  ASSERT_EQ(hid.size(), 124u);
  ASSERT_EQ(mac.size(), 114u);
  std::size_t m = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(hid[i].key, rows[i].key);
    EXPECT_EQ(hid[i].value, rows[i].usage);
    EXPECT_EQ(HidKeyTable::usage(rows[i].key), rows[i].usage);
    EXPECT_EQ(MacKeyTable::virtualKey(rows[i].key), rows[i].virtual_key);
    if (rows[i].virtual_key) {
      ASSERT_LT(m, mac.size());
      EXPECT_EQ(mac[m].key, rows[i].key);
      EXPECT_EQ(mac[m].value, *rows[i].virtual_key);
      ++m;
    }
  }
  EXPECT_EQ(m, mac.size());
}

TEST(KeyTablesTest, EveryScanCodeUsageAndVirtualKeyOccursOnce) {
  std::set<ScanCode> codes;
  std::set<std::uint8_t> usages;
  int above_key_array = 0;
  for (const auto& entry : HidKeyTable::entries()) {
    EXPECT_TRUE(codes.insert(entry.key).second);
    EXPECT_TRUE(usages.insert(entry.value).second);
    if (entry.value > 101 && (entry.value < 0xE0 || entry.value > 0xE7)) ++above_key_array;
  }
  EXPECT_EQ(above_key_array, 19);
  std::set<ScanCode> mac_codes;
  std::set<std::uint16_t> virtual_keys;
  for (const auto& entry : MacKeyTable::entries()) {
    EXPECT_TRUE(mac_codes.insert(entry.key).second);
    EXPECT_TRUE(virtual_keys.insert(entry.value).second);
  }
  EXPECT_EQ(HidKeyTable::keys().size(), 124u);
  EXPECT_EQ(MacKeyTable::keys().size(), 114u);
}

TEST(KeyTablesTest, LookupsUseCodeAndExtendedTogether) {
  struct Case {
    ScanCode key;
    std::optional<std::uint8_t> usage;
    std::optional<std::uint16_t> virtual_key;
  };
  const Case cases[] = {
      {{0x1C, false}, 0x28, 0x24},          // Enter
      {{0x1C, true}, 0x58, 0x4C},           // keypad Enter
      {{0x45, false}, 0x48, std::nullopt},  // Pause
      {{0x45, true}, 0x53, 0x47},           // Num Lock
      {{0x37, true}, 0x46, std::nullopt},   // PrintScreen
      {{0x46, false}, 0x47, std::nullopt},  // ScrollLock
      {{0x70, false}, 0x88, std::nullopt},  // KanaMode
      {{0x79, false}, 0x8A, std::nullopt},  // Convert
      {{0x7B, false}, 0x8B, std::nullopt},  // NonConvert
      {{0x6C, false}, 0x70, std::nullopt},  // F21
      {{0x76, false}, 0x73, std::nullopt},  // F24
      {{0x1E, true}, std::nullopt, std::nullopt},
      {{0x00, false}, std::nullopt, std::nullopt},
      {{0x7F, false}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HidKeyTable::usage(c.key), c.usage) << int(c.key.code) << c.key.extended;
    EXPECT_EQ(MacKeyTable::virtualKey(c.key), c.virtual_key) << int(c.key.code) << c.key.extended;
  }
  // The named keys are in the table with the usages the reports expect.
  EXPECT_EQ(HidKeyTable::usage(ScanCodes::enter), 0x28);
  EXPECT_EQ(HidKeyTable::usage(ScanCodes::tab), 0x2B);
  EXPECT_EQ(HidKeyTable::usage(ScanCodes::capsLock), 0x39);
  const ScanCode modifiers[] = {
      ScanCodes::controlLeft,  ScanCodes::shiftLeft,  ScanCodes::altLeft,  ScanCodes::metaLeft,
      ScanCodes::controlRight, ScanCodes::shiftRight, ScanCodes::altRight, ScanCodes::metaRight};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(HidKeyTable::usage(modifiers[i]), 0xE0 + i);
}

TEST(KeyTablesTest, FirstUseFromManyThreadsBuildsOneTable) {
  std::vector<std::thread> threads;
  std::vector<const void*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&seen, i] {
      seen[i] = i % 2 ? static_cast<const void*>(&HidKeyTable::keys()) : &MacKeyTable::keys();
      EXPECT_EQ(HidKeyTable::usage(ScanCodes::enter), 0x28);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 2; i < 8; ++i) EXPECT_EQ(seen[i], seen[i % 2]);
}

}  // namespace
}  // namespace trd::agent::shared
