#include "platform/input/x_keycodes.h"

#include <array>

namespace trd::platform::input {
namespace {

// The kernel's key numbers; the X keycode is the number plus 8.
constexpr uint8_t kEvdevOffset = 8;

struct Pair {
  uint16_t from;
  uint8_t evdev;
};

// Virtual key code to kernel key number, by key position.
constexpr Pair kVirtualKeys[] = {
    {0x00, 30},  {0x01, 31},  {0x02, 32},  {0x03, 33},  {0x04, 35},  {0x05, 34},  {0x06, 44},
    {0x07, 45},  {0x08, 46},  {0x09, 47},  {0x0A, 86},  {0x0B, 48},  {0x0C, 16},  {0x0D, 17},
    {0x0E, 18},  {0x0F, 19},  {0x10, 21},  {0x11, 20},  {0x12, 2},   {0x13, 3},   {0x14, 4},
    {0x15, 5},   {0x16, 7},   {0x17, 6},   {0x18, 13},  {0x19, 10},  {0x1A, 8},   {0x1B, 12},
    {0x1C, 9},   {0x1D, 11},  {0x1E, 27},  {0x1F, 24},  {0x20, 22},  {0x21, 26},  {0x22, 23},
    {0x23, 25},  {0x24, 28},  {0x25, 38},  {0x26, 36},  {0x27, 40},  {0x28, 37},  {0x29, 39},
    {0x2A, 43},  {0x2B, 51},  {0x2C, 53},  {0x2D, 49},  {0x2E, 50},  {0x2F, 52},  {0x30, 15},
    {0x31, 57},  {0x32, 41},  {0x33, 14},  {0x35, 1},   {0x36, 126}, {0x37, 125}, {0x38, 42},
    {0x39, 58},  {0x3A, 56},  {0x3B, 29},  {0x3C, 54},  {0x3D, 100}, {0x3E, 97},  {0x40, 187},
    {0x41, 83},  {0x43, 55},  {0x45, 78},  {0x47, 69},  {0x4B, 98},  {0x4C, 96},  {0x4E, 74},
    {0x4F, 188}, {0x50, 189}, {0x51, 117}, {0x52, 82},  {0x53, 79},  {0x54, 80},  {0x55, 81},
    {0x56, 75},  {0x57, 76},  {0x58, 77},  {0x59, 71},  {0x5A, 190}, {0x5B, 72},  {0x5C, 73},
    {0x5D, 124}, {0x5E, 89},  {0x5F, 121}, {0x60, 63},  {0x61, 64},  {0x62, 65},  {0x63, 61},
    {0x64, 66},  {0x65, 67},  {0x67, 87},  {0x69, 183}, {0x6A, 186}, {0x6B, 184}, {0x6D, 68},
    {0x6E, 127}, {0x6F, 88},  {0x71, 185}, {0x72, 110}, {0x73, 102}, {0x74, 104}, {0x75, 111},
    {0x76, 62},  {0x77, 107}, {0x78, 60},  {0x79, 109}, {0x7A, 59},  {0x7B, 105}, {0x7C, 106},
    {0x7D, 108}, {0x7E, 103},
};

// HID usages 0x04 (A) to 0x65 (Application), in usage order.
constexpr uint8_t kHidKeys[] = {
    30, 48, 46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49, 24, 25,  // 04-13
    16, 19, 31,  20,  22,  47,  17,  45,  21,  44,                              // 14-1D
    2,  3,  4,   5,   6,   7,   8,   9,   10,  11,                              // 1E-27
    28, 1,  14,  15,  57,  12,  13,  26,  27,  43,  43,  39,  40,  41, 51, 52,  // 28-37
    53, 58,                                                                     // 38-39
    59, 60, 61,  62,  63,  64,  65,  66,  67,  68,  87,  88,                    // 3A-45
    99, 70, 119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103,              // 46-52
    69, 98, 55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,  72, 73, 82,  // 53-62
    83, 86, 127,                                                                // 63-65
};
static_assert(std::size(kHidKeys) == 0x65 - 0x04 + 1);

// Left Control, Shift, Alt, GUI, then the right ones.
constexpr uint8_t kHidModifiers[] = {29, 42, 56, 125, 97, 54, 100, 126};

const std::array<uint8_t, 128>& VirtualKeyTable() {
  static const std::array<uint8_t, 128> table = [] {
    std::array<uint8_t, 128> t{};
    for (const Pair& p : kVirtualKeys) t[p.from] = static_cast<uint8_t>(p.evdev + kEvdevOffset);
    return t;
  }();
  return table;
}

}  // namespace

std::optional<uint8_t> XKeycodeForVirtualKey(uint16_t virtual_key) {
  if (virtual_key >= 128) return std::nullopt;
  const uint8_t code = VirtualKeyTable()[virtual_key];
  if (code == 0) return std::nullopt;
  return code;
}

std::optional<uint8_t> XKeycodeForHidUsage(uint8_t usage) {
  if (usage >= 0x04 && usage <= 0x65)
    return static_cast<uint8_t>(kHidKeys[usage - 0x04] + kEvdevOffset);
  if (usage >= 0xE0 && usage <= 0xE7)
    return static_cast<uint8_t>(kHidModifiers[usage - 0xE0] + kEvdevOffset);
  return std::nullopt;
}

}  // namespace trd::platform::input
