// The two virtual HID devices of the login window: their report descriptors,
// and the report values the injector keeps and serialises.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

struct HidDescriptors {
  HidDescriptors() = delete;
  // The largest usage of the keyboard's key array (its logical maximum).
  static constexpr std::uint8_t maxKeyUsage = 101;

  // Boot-protocol keyboard: modifier byte, reserved byte, five LED output
  // bits, six key slots. No report IDs.
  static constexpr std::array<std::uint8_t, 63> keyboard = {
      0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15,
      0x00, 0x25, 0x01, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08,
      0x81, 0x01, 0x95, 0x05, 0x75, 0x01, 0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91,
      0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06, 0x75, 0x08, 0x15, 0x00,
      0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
  };

  // Three-button pointer with absolute 16-bit X and Y (0 to 32767) and a
  // relative wheel byte. No report IDs.
  static constexpr std::array<std::uint8_t, 64> absolutePointer = {
      0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19,
      0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
      0x95, 0x01, 0x75, 0x05, 0x81, 0x03, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x16,
      0x00, 0x00, 0x26, 0xFF, 0x7F, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x09, 0x38,
      0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0,
  };
};

// The boot keyboard's state. Every mutator returns true exactly when the state
// changed, which is when the injector sends a report.
class HidKeyboardReport {
 public:
  static constexpr int length = 8;
  static constexpr std::size_t maxKeys = 6;

  bool press(std::uint8_t usage);
  bool release(std::uint8_t usage);
  bool releaseAll();
  bool isHeld(std::uint8_t usage) const;
  bool isEmpty() const { return modifiers_ == 0 && keys_.empty(); }
  std::array<std::uint8_t, length> bytes() const;

  // Held key usages in the order pressed (at most six), and the modifier bits
  // (bit n is usage 0xE0 + n).
  const std::vector<std::uint8_t>& keys() const { return keys_; }
  std::uint8_t modifiers() const { return modifiers_; }

  friend bool operator==(const HidKeyboardReport&, const HidKeyboardReport&) = default;

 private:
  std::vector<std::uint8_t> keys_;
  std::uint8_t modifiers_ = 0;
};

// The absolute pointer's state. The wheel byte is always 0: wheel input never
// goes through the virtual pointer.
class HidPointerReport {
 public:
  static constexpr int length = 6;
  static constexpr std::uint32_t maxPosition = 32767;

  // Takes coordinates in the 0 to 65535 space of pointer moves, limits them to
  // 65535 and scales them to 0 to 32767, rounding to nearest.
  void move(std::uint32_t x, std::uint32_t y);
  // left, right and middle are bits 0, 1 and 2; back and forward change nothing.
  bool set(MouseButton button, bool pressed);
  bool releaseAll();
  bool isEmpty() const { return buttons_ == 0; }
  std::array<std::uint8_t, length> bytes() const;

  std::uint8_t buttons() const { return buttons_; }
  std::uint16_t x() const { return x_; }
  std::uint16_t y() const { return y_; }

  friend bool operator==(const HidPointerReport&, const HidPointerReport&) = default;

 private:
  std::uint8_t buttons_ = 0;
  std::uint16_t x_ = 0;
  std::uint16_t y_ = 0;
};

}  // namespace trd::agent::shared
