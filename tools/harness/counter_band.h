#pragma once

// The counter band that the viewer tests and the comparison benchmark draw on a screen and read
// back: 16 cells across, a cell light for a set bit with its inverted cell below as a check.

#include <cmath>
#include <cstdint>

namespace trd::system_test {

// The bits a value is drawn as: the value itself, or its Gray code, in which one step changes
// one cell.
inline uint32_t CounterCode(uint32_t value, bool gray) {
  return gray ? value ^ (value >> 1) : value;
}

// The value a band shows, from `luma(bit, row)`: the brightness (0 to 255) of bit's cell in row 0
// and of its inverted cell in row 1. -1 where a cell is neither clearly light nor clearly dark, or
// where it and its inverted cell agree.
template <typename Luma>
int64_t CounterValue(Luma&& luma, bool gray) {
  uint32_t value = 0;
  for (int b = 0; b < 16; ++b) {
    const double top = luma(b, 0), bottom = luma(b, 1);
    if (std::abs(top - 128) < 50 || std::abs(bottom - 128) < 50 || (top > 128) == (bottom > 128)) {
      return -1;
    }
    if (top > 128) value |= 1u << b;
  }
  if (gray) {
    for (int shift = 1; shift < 16; shift <<= 1) value ^= value >> shift;
  }
  return value;
}

}  // namespace trd::system_test
