#include "platform/screen/nv12_converter.h"

#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstring>

#include "platform/screen/nv12_rows.h"

namespace trd::platform::screen {

namespace {

// Scaled rows are made and converted this many at a time, so they are still
// in the cache when the conversion reads them.
constexpr int kBandRows = 32;

// `area` of `target` (x and y even) from a same-size picture.
void ConvertSameSize(const BgraImage& source, PixelBuffer& target, const Area& area) {
  nv12::ConvertRows(
      {source.pixels + static_cast<size_t>(area.y) * source.stride + 4 * area.x,
       static_cast<size_t>(source.stride),
       target.luma() + static_cast<size_t>(area.y) * target.luma_stride() + area.x,
       static_cast<size_t>(target.luma_stride()),
       target.chroma() + static_cast<size_t>(area.y / 2) * target.chroma_stride() + area.x,
       static_cast<size_t>(target.chroma_stride()), area.width, area.height});
}

// `area` of `target` (x and y even) scaled from `source`, band by band.
void ConvertScaled(const BgraImage& source, PixelBuffer& target, const Area& area,
                   std::vector<uint8_t>& scratch) {
  const size_t band_stride = static_cast<size_t>(area.width) * 4;
  if (scratch.size() < band_stride * kBandRows) scratch.resize(band_stride * kBandRows);
  for (int y = area.y; y < area.y + area.height; y += kBandRows) {
    const int rows = std::min(kBandRows, area.y + area.height - y);
    // The scaler writes the clip rectangle at its place in a whole target
    // picture; the base handed to it is placed so that place is the band.
    const uintptr_t base = reinterpret_cast<uintptr_t>(scratch.data()) -
                           static_cast<uintptr_t>(y) * band_stride -
                           static_cast<uintptr_t>(area.x) * 4;
    libyuv::ARGBScaleClip(source.pixels, source.stride, source.width, source.height,
                          reinterpret_cast<uint8_t*>(base), static_cast<int>(band_stride),
                          target.width(), target.height(), area.x, y, area.width, rows,
                          libyuv::kFilterBilinear);
    nv12::ConvertRows(
        {scratch.data(), band_stride,
         target.luma() + static_cast<size_t>(y) * target.luma_stride() + area.x,
         static_cast<size_t>(target.luma_stride()),
         target.chroma() + static_cast<size_t>(y / 2) * target.chroma_stride() + area.x,
         static_cast<size_t>(target.chroma_stride()), area.width, rows});
  }
}

// Widens `area` to even coordinates (a chroma sample covers a 2x2 block) and
// clips it to a picture of the given size.
Area Even(Area area, int width, int height) {
  int x0 = std::max(0, area.x) & ~1, y0 = std::max(0, area.y) & ~1;
  int x1 = std::min(width, area.x + area.width), y1 = std::min(height, area.y + area.height);
  x1 = std::min(width, x1 + (x1 & 1));
  y1 = std::min(height, y1 + (y1 & 1));
  return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

Yuv Bt709VideoRange(uint8_t r, uint8_t g, uint8_t b) {
  Yuv out{nv12::Luma(r, g, b), 0, 0};
  uint8_t c[2];
  nv12::Chroma(4 * r, 4 * g, 4 * b, c);
  out.cb = c[0];
  out.cr = c[1];
  return out;
}

void ConvertToNv12(const BgraImage& source, PixelBuffer& target, std::vector<uint8_t>& scratch) {
  ConvertAreaToNv12(source, target, {0, 0, source.width, source.height}, scratch);
}

Area ConvertedArea(int source_width, int source_height, int target_width, int target_height,
                   Area changed) {
  if (source_width <= 0 || source_height <= 0 || target_width <= 0 || target_height <= 0) return {};
  if (source_width == target_width && source_height == target_height)
    return Even(changed, target_width, target_height);
  // The target pixels whose bilinear taps reach into the changed source
  // pixels: the changed edges mapped over, one source pixel wider each side.
  const double sx = static_cast<double>(target_width) / source_width;
  const double sy = static_cast<double>(target_height) / source_height;
  const int x0 = static_cast<int>((changed.x - 1) * sx) - 1;
  const int y0 = static_cast<int>((changed.y - 1) * sy) - 1;
  const int x1 = static_cast<int>((changed.x + changed.width + 1) * sx) + 2;
  const int y1 = static_cast<int>((changed.y + changed.height + 1) * sy) + 2;
  return Even({x0, y0, x1 - x0, y1 - y0}, target_width, target_height);
}

Area ConvertAreaToNv12(const BgraImage& source, PixelBuffer& target, Area changed,
                       std::vector<uint8_t>& scratch) {
  const Area area =
      ConvertedArea(source.width, source.height, target.width(), target.height(), changed);
  if (area.empty()) return area;
  if (source.width == target.width() && source.height == target.height()) {
    ConvertSameSize(source, target, area);
  } else {
    ConvertScaled(source, target, area, scratch);
  }
  return area;
}

const char* Nv12ConverterTarget() { return nv12::TargetName(); }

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
