#pragma once

// The BGRA to NV12 row kernels behind the converter (BT.709, video range):
// the fixed-point coefficients, a scalar form of each sample, and the SIMD
// pass over a block of rows, chosen at run time for the processor.

#include <cstddef>
#include <cstdint>

namespace trd::platform::screen::nv12 {

// 16-bit fixed point. Luma: 219/255 of the weighted sum plus 16; chroma:
// 224/255 of the scaled colour differences plus 128.
inline constexpr int kShift = 16;
inline constexpr int kHalf = 1 << (kShift - 1);
inline constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
constexpr int Fixed(double v) { return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
inline constexpr int kYr = Fixed(kKr * 219.0 / 255.0);
inline constexpr int kYg = Fixed(kKg * 219.0 / 255.0);
inline constexpr int kYb = Fixed(kKb * 219.0 / 255.0);
inline constexpr double kCbScale = 224.0 / 255.0 / (2.0 * (1.0 - kKb));
inline constexpr double kCrScale = 224.0 / 255.0 / (2.0 * (1.0 - kKr));
inline constexpr int kUr = Fixed(-kKr * kCbScale);
inline constexpr int kUg = Fixed(-kKg * kCbScale);
inline constexpr int kUb = Fixed((1.0 - kKb) * kCbScale);
inline constexpr int kVr = Fixed((1.0 - kKr) * kCrScale);
inline constexpr int kVg = Fixed(-kKg * kCrScale);
inline constexpr int kVb = Fixed(-kKb * kCrScale);
// Chroma works on sums of four samples: two more bits to shift out.
inline constexpr int kQuarterShift = kShift + 2;
inline constexpr int kQuarterHalf = 1 << (kQuarterShift - 1);

inline uint8_t Luma(int r, int g, int b) {
  return static_cast<uint8_t>(((kYr * r + kYg * g + kYb * b + kHalf) >> kShift) + 16);
}

inline uint8_t Clamp(int v, int low, int high) {
  return static_cast<uint8_t>(v < low ? low : (v > high ? high : v));
}

// r4, g4 and b4 are sums of four samples; writes Cb, Cr.
inline void Chroma(int r4, int g4, int b4, uint8_t* out) {
  out[0] = Clamp(((kUr * r4 + kUg * g4 + kUb * b4 + kQuarterHalf) >> kQuarterShift) + 128, 16, 240);
  out[1] = Clamp(((kVr * r4 + kVg * g4 + kVb * b4 + kQuarterHalf) >> kQuarterShift) + 128, 16, 240);
}

// One block of a picture in both layouts.
struct Rows {
  const uint8_t* bgra;  // first row of the block
  size_t bgra_stride;
  uint8_t* luma;
  size_t luma_stride;
  uint8_t* chroma;  // the chroma row of the block's first row
  size_t chroma_stride;
  int width;  // pixels per row; when odd, the last column pairs with itself
  int rows;   // when odd, the last row pairs with itself
};

// Converts the block with the best kernel the processor runs.
void ConvertRows(const Rows& block);

// The instruction set the converter uses now ("AVX2", "EMU128", ...).
const char* TargetName();

}  // namespace trd::platform::screen::nv12
