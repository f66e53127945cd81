#pragma once

#include <cstdint>
#include <vector>

#include "platform/screen/pixel_buffer.h"

namespace trd::platform::screen {

// A picture in the X server's 32-bit little-endian layout: bytes B, G, R and
// one unused byte per pixel.
struct BgraImage {
  const uint8_t* pixels = nullptr;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per row
};

// Converts `source` into `target`, scaling it to the target's size (bilinear)
// when the sizes differ. The result is NV12 with the BT.709 matrix in video
// range (luma 16..235, chroma 16..240); each chroma sample is the mean of the
// 2x2 block it covers. `scratch` keeps scaled rows between calls so that
// scaling allocates only when the size changes.
void ConvertToNv12(const BgraImage& source, PixelBuffer& target, std::vector<uint8_t>& scratch);

// Converts only what `changed` (in source pixels) covers, with the margin
// scaling reads around it; the rest of `target` keeps what it holds. Gives
// the area of the target it wrote.
Area ConvertAreaToNv12(const BgraImage& source, PixelBuffer& target, Area changed,
                       std::vector<uint8_t>& scratch);

// The area of a `target_width` x `target_height` picture that a conversion of `changed` (in
// pixels of a `source_width` x `source_height` picture) writes.
Area ConvertedArea(int source_width, int source_height, int target_width, int target_height,
                   Area changed);

// The instruction set the conversion runs on ("AVX2", "AVX3", "EMU128", ...).
const char* Nv12ConverterTarget();

// The video-range BT.709 values of one colour, as the converter computes them.
struct Yuv {
  uint8_t y, cb, cr;
};
Yuv Bt709VideoRange(uint8_t r, uint8_t g, uint8_t b);

// Draws a cursor image (premultiplied ARGB, one 32-bit word a pixel, as the
// X server hands it out) onto a BGRA picture with its top-left corner at (x, y),
// clipped to the picture.
void CompositeCursor(uint8_t* bgra, int width, int height, int stride, const uint32_t* argb,
                     int cursor_width, int cursor_height, int x, int y);

}  // namespace trd::platform::screen
