// Bytes as lower-case hexadecimal text, two digits a byte.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace trd::base {

inline std::string LowerHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace trd::base
