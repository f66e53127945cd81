#include "platform/screen/nv12_converter.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/screen/pixel_buffer.h"

namespace trd::platform::screen {
namespace {

std::vector<uint8_t> Solid(int width, int height, uint32_t rgb) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < pixels.size(); i += 4) {
    pixels[i] = rgb & 0xff;
    pixels[i + 1] = (rgb >> 8) & 0xff;
    pixels[i + 2] = (rgb >> 16) & 0xff;
  }
  return pixels;
}

struct ColourCase {
  uint32_t rgb;
  Yuv expected;
};

// Reference values of BT.709 in video range (8-bit, rounded).
TEST(Nv12Converter, ConvertsPrimariesToBt709VideoRange) {
  const ColourCase cases[] = {
      {0x000000, {16, 128, 128}}, {0xffffff, {235, 128, 128}}, {0xff0000, {63, 102, 240}},
      {0x00ff00, {173, 42, 26}},  {0x0000ff, {32, 240, 118}},  {0x808080, {126, 128, 128}},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.rgb);
    auto pixels = Solid(6, 4, c.rgb);
    PixelBuffer buffer(6, 4);
    std::vector<uint8_t> scratch;
    ConvertToNv12({pixels.data(), 6, 4, 24}, buffer, scratch);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x)
        EXPECT_NEAR(buffer.luma()[y * buffer.luma_stride() + x], c.expected.y, 1);
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 3; ++x) {
        EXPECT_NEAR(buffer.chroma()[y * buffer.chroma_stride() + 2 * x], c.expected.cb, 1);
        EXPECT_NEAR(buffer.chroma()[y * buffer.chroma_stride() + 2 * x + 1], c.expected.cr, 1);
      }
  }
}

TEST(Nv12Converter, ChromaIsTheMeanOfItsBlockAndOddSizesAreCovered) {
  // Left column pair white, right pair black, 5 wide and 3 high.
  std::vector<uint8_t> pixels(5 * 3 * 4, 0);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 2; ++x)
      for (int ch = 0; ch < 3; ++ch) pixels[(y * 5 + x) * 4 + ch] = 255;
  PixelBuffer buffer(5, 3);
  std::vector<uint8_t> scratch;
  ConvertToNv12({pixels.data(), 5, 3, 20}, buffer, scratch);
  EXPECT_EQ(buffer.luma()[0], 235);
  EXPECT_EQ(buffer.luma()[2], 16);
  EXPECT_EQ(buffer.luma()[2 * buffer.luma_stride() + 4], 16);   // last row, last column
  EXPECT_EQ(buffer.chroma()[buffer.chroma_stride() + 4], 128);  // odd column, odd row
}

TEST(Nv12Converter, ScalesToTheTargetSize) {
  // Top half red, bottom half blue, halved in both directions.
  std::vector<uint8_t> pixels = Solid(64, 32, 0xff0000);
  auto blue = Solid(64, 16, 0x0000ff);
  std::copy(blue.begin(), blue.end(), pixels.begin() + 64 * 16 * 4);
  PixelBuffer buffer(32, 16);
  std::vector<uint8_t> scratch;
  ConvertToNv12({pixels.data(), 64, 32, 256}, buffer, scratch);
  EXPECT_NEAR(buffer.luma()[2 * buffer.luma_stride() + 10], 63, 1);
  EXPECT_NEAR(buffer.luma()[13 * buffer.luma_stride() + 10], 32, 1);
  EXPECT_NEAR(buffer.chroma()[7 * buffer.chroma_stride() + 1], 118, 1);
}

TEST(Nv12Converter, CursorIsBlendedAndClipped) {
  std::vector<uint8_t> pixels = Solid(4, 4, 0x000000);
  // Opaque white, half-transparent white (premultiplied), transparent.
  const uint32_t cursor[] = {0xffffffff, 0x80808080, 0x00000000, 0xffffffff};
  CompositeCursor(pixels.data(), 4, 4, 16, cursor, 2, 2, 3, 3);  // only (0,0) of the cursor lands
  EXPECT_EQ(pixels[(3 * 4 + 3) * 4], 255);
  CompositeCursor(pixels.data(), 4, 4, 16, cursor, 2, 2, 0, 0);
  EXPECT_EQ(pixels[0], 255);
  EXPECT_EQ(pixels[4], 0x80);
  EXPECT_EQ(pixels[4 * 4 * 1 + 4 + 2], 255);  // (1,1) opaque
}

TEST(PixelBufferPool, HoldsCaptureBackWhileEveryBufferIsOut) {
  auto pool = PixelBufferPool::Create(16, 8, 5);
  std::vector<std::shared_ptr<PixelBuffer>> held;
  for (int i = 0; i < 5; ++i) held.push_back(pool->Acquire());
  for (auto& b : held) ASSERT_NE(b, nullptr);
  EXPECT_EQ(pool->Acquire(), nullptr);
  PixelBuffer* first = held.front().get();
  held.erase(held.begin());
  auto again = pool->Acquire();
  EXPECT_EQ(again.get(), first);  // the buffer came back, none was made
  EXPECT_EQ(pool->InUse(), 5);
  // Buffers outliving the pool are freed, not returned.
  pool.reset();
  held.clear();
  again.reset();
}

}  // namespace
}  // namespace trd::platform::screen
