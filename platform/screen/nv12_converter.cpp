#include "platform/screen/nv12_converter.h"

#include <algorithm>
#include <cstring>

namespace trd::platform::screen {

namespace {

// BT.709 in video range, 16-bit fixed point. Luma: 219/255 of the weighted sum
// plus 16; chroma: 224/255 of the scaled colour differences plus 128.
constexpr int kShift = 16;
constexpr int kHalf = 1 << (kShift - 1);
constexpr double kKr = 0.2126, kKb = 0.0722, kKg = 1.0 - kKr - kKb;
constexpr int Fixed(double v) { return static_cast<int>(v * (1 << kShift) + (v < 0 ? -0.5 : 0.5)); }
constexpr int kYr = Fixed(kKr * 219.0 / 255.0);
constexpr int kYg = Fixed(kKg * 219.0 / 255.0);
constexpr int kYb = Fixed(kKb * 219.0 / 255.0);
constexpr double kCbScale = 224.0 / 255.0 / (2.0 * (1.0 - kKb));
constexpr double kCrScale = 224.0 / 255.0 / (2.0 * (1.0 - kKr));
constexpr int kUr = Fixed(-kKr * kCbScale);
constexpr int kUg = Fixed(-kKg * kCbScale);
constexpr int kUb = Fixed((1.0 - kKb) * kCbScale);
constexpr int kVr = Fixed((1.0 - kKr) * kCrScale);
constexpr int kVg = Fixed(-kKg * kCrScale);
constexpr int kVb = Fixed(-kKb * kCrScale);

inline uint8_t Luma(int r, int g, int b) {
  return static_cast<uint8_t>(((kYr * r + kYg * g + kYb * b + kHalf) >> kShift) + 16);
}

// r, g and b are sums of four samples.
inline void Chroma(int r4, int g4, int b4, uint8_t* out) {
  constexpr int kQuarterShift = kShift + 2;
  constexpr int kQuarterHalf = 1 << (kQuarterShift - 1);
  int cb = ((kUr * r4 + kUg * g4 + kUb * b4 + kQuarterHalf) >> kQuarterShift) + 128;
  int cr = ((kVr * r4 + kVg * g4 + kVb * b4 + kQuarterHalf) >> kQuarterShift) + 128;
  out[0] = static_cast<uint8_t>(std::clamp(cb, 16, 240));
  out[1] = static_cast<uint8_t>(std::clamp(cr, 16, 240));
}

// One row of luma; a plain loop over pixels that the compiler vectorises.
void LumaRow(const uint8_t* __restrict src, uint8_t* __restrict out, int width) {
  for (int x = 0; x < width; ++x) {
    const int b = src[4 * x], g = src[4 * x + 1], r = src[4 * x + 2];
    out[x] = static_cast<uint8_t>(((kYr * r + kYg * g + kYb * b + kHalf) >> kShift) + 16);
  }
}

// One row of chroma from two source rows: each sample covers a 2x2 block.
void ChromaRow(const uint8_t* __restrict row0, const uint8_t* __restrict row1,
               uint8_t* __restrict out, int width) {
  const int pairs = width / 2;
  for (int x = 0; x < pairs; ++x) {
    const uint8_t* a = row0 + 8 * x;
    const uint8_t* b = row1 + 8 * x;
    const int b4 = a[0] + a[4] + b[0] + b[4];
    const int g4 = a[1] + a[5] + b[1] + b[5];
    const int r4 = a[2] + a[6] + b[2] + b[6];
    Chroma(r4, g4, b4, out + 2 * x);
  }
  if (width & 1) {  // odd width: the last column pairs with itself
    const uint8_t* a = row0 + 4 * (width - 1);
    const uint8_t* b = row1 + 4 * (width - 1);
    Chroma(2 * (a[2] + b[2]), 2 * (a[1] + b[1]), 2 * (a[0] + b[0]), out + 2 * pairs);
  }
}

void ConvertSameSize(const uint8_t* src, int stride, PixelBuffer& target) {
  const int width = target.width();
  const int height = target.height();
  for (int y = 0; y < height; y += 2) {
    const uint8_t* row0 = src + static_cast<size_t>(y) * stride;
    const uint8_t* row1 = y + 1 < height ? row0 + stride : row0;
    LumaRow(row0, target.luma() + static_cast<size_t>(y) * target.luma_stride(), width);
    if (y + 1 < height)
      LumaRow(row1, target.luma() + static_cast<size_t>(y + 1) * target.luma_stride(), width);
    ChromaRow(row0, row1, target.chroma() + static_cast<size_t>(y / 2) * target.chroma_stride(),
              width);
  }
}

// Bilinear scaling of a BGRA picture, 8-bit weights.
void Scale(const BgraImage& source, int width, int height, uint8_t* out) {
  struct Tap {
    int offset0, offset1;  // byte offsets of the two source columns
    int weight;            // of the second column, 0..256
  };
  std::vector<Tap> taps(width);
  const double sx = static_cast<double>(source.width) / width;
  for (int x = 0; x < width; ++x) {
    double pos = std::max(0.0, (x + 0.5) * sx - 0.5);
    int x0 = std::min(static_cast<int>(pos), source.width - 1);
    int x1 = std::min(x0 + 1, source.width - 1);
    taps[x] = {x0 * 4, x1 * 4, static_cast<int>((pos - x0) * 256 + 0.5)};
  }
  const double sy = static_cast<double>(source.height) / height;
  for (int y = 0; y < height; ++y) {
    double pos = std::max(0.0, (y + 0.5) * sy - 0.5);
    int y0 = std::min(static_cast<int>(pos), source.height - 1);
    int y1 = std::min(y0 + 1, source.height - 1);
    int wy = static_cast<int>((pos - y0) * 256 + 0.5);
    const uint8_t* r0 = source.pixels + static_cast<size_t>(y0) * source.stride;
    const uint8_t* r1 = source.pixels + static_cast<size_t>(y1) * source.stride;
    uint8_t* o = out + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      const Tap& t = taps[x];
      for (int ch = 0; ch < 3; ++ch) {
        int top = r0[t.offset0 + ch] * (256 - t.weight) + r0[t.offset1 + ch] * t.weight;
        int bottom = r1[t.offset0 + ch] * (256 - t.weight) + r1[t.offset1 + ch] * t.weight;
        o[x * 4 + ch] = static_cast<uint8_t>((top * (256 - wy) + bottom * wy + (1 << 15)) >> 16);
      }
      o[x * 4 + 3] = 0;
    }
  }
}

}  // namespace

Yuv Bt709VideoRange(uint8_t r, uint8_t g, uint8_t b) {
  Yuv out{Luma(r, g, b), 0, 0};
  uint8_t c[2];
  Chroma(4 * r, 4 * g, 4 * b, c);
  out.cb = c[0];
  out.cr = c[1];
  return out;
}

void ConvertToNv12(const BgraImage& source, PixelBuffer& target, std::vector<uint8_t>& scratch) {
  if (source.width <= 0 || source.height <= 0 || target.width() <= 0 || target.height() <= 0)
    return;
  if (source.width == target.width() && source.height == target.height()) {
    ConvertSameSize(source.pixels, source.stride, target);
    return;
  }
  scratch.resize(static_cast<size_t>(target.width()) * target.height() * 4);
  Scale(source, target.width(), target.height(), scratch.data());
  ConvertSameSize(scratch.data(), target.width() * 4, target);
}

void CompositeCursor(uint8_t* bgra, int width, int height, int stride, const uint32_t* argb,
                     int cursor_width, int cursor_height, int x, int y) {
  const int x_begin = std::max(0, -x), x_end = std::min(cursor_width, width - x);
  const int y_begin = std::max(0, -y), y_end = std::min(cursor_height, height - y);
  for (int cy = y_begin; cy < y_end; ++cy) {
    uint8_t* row = bgra + static_cast<size_t>(y + cy) * stride;
    const uint32_t* src = argb + static_cast<size_t>(cy) * cursor_width;
    for (int cx = x_begin; cx < x_end; ++cx) {
      uint32_t p = src[cx];
      uint32_t a = p >> 24;
      if (a == 0) continue;
      uint8_t* d = row + static_cast<size_t>(x + cx) * 4;
      const uint32_t inverse = 255 - a;
      d[0] =
          static_cast<uint8_t>(std::min<uint32_t>(255, (p & 0xff) + (d[0] * inverse + 127) / 255));
      d[1] = static_cast<uint8_t>(
          std::min<uint32_t>(255, ((p >> 8) & 0xff) + (d[1] * inverse + 127) / 255));
      d[2] = static_cast<uint8_t>(
          std::min<uint32_t>(255, ((p >> 16) & 0xff) + (d[2] * inverse + 127) / 255));
    }
  }
}

}  // namespace trd::platform::screen
