#include "platform/screen/nv12_converter.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "platform/screen/nv12_rows.h"
#include "platform/screen/pixel_buffer.h"
#include "platform/screen/testing/simd_target.h"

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

std::vector<uint8_t> Noise(int width, int height, uint32_t seed) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  std::mt19937 random(seed);
  for (uint8_t& p : pixels) p = static_cast<uint8_t>(random());
  return pixels;
}

// Both planes of a buffer, row by row within the picture, so that the
// padding at the end of each row doesn't count.
std::vector<uint8_t> Planes(const PixelBuffer& b) {
  std::vector<uint8_t> out;
  for (int y = 0; y < b.height(); ++y)
    out.insert(out.end(), b.luma() + y * b.luma_stride(),
               b.luma() + y * b.luma_stride() + b.width());
  const int chroma_width = b.width() + (b.width() & 1);
  for (int y = 0; y < b.chroma_height(); ++y)
    out.insert(out.end(), b.chroma() + y * b.chroma_stride(),
               b.chroma() + y * b.chroma_stride() + chroma_width);
  return out;
}

// The converter's formulas one sample at a time, the reference every kernel
// must match to the last bit.
std::vector<uint8_t> Reference(const std::vector<uint8_t>& bgra, int width, int height) {
  PixelBuffer b(width, height);
  auto at = [&](int x, int y) { return &bgra[(static_cast<size_t>(y) * width + x) * 4]; };
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      b.luma()[y * b.luma_stride() + x] = nv12::Luma(at(x, y)[2], at(x, y)[1], at(x, y)[0]);
  for (int y = 0; y < height; y += 2)
    for (int x = 0; x < width; x += 2) {
      const int x1 = std::min(x + 1, width - 1), y1 = std::min(y + 1, height - 1);
      int sum[3] = {0, 0, 0};
      for (const uint8_t* p : {at(x, y), at(x1, y), at(x, y1), at(x1, y1)})
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
      nv12::Chroma(sum[2], sum[1], sum[0], b.chroma() + (y / 2) * b.chroma_stride() + x);
    }
  return Planes(b);
}

// Every test runs once on each instruction set the processor has.
class Nv12Converter : public ::testing::TestWithParam<testing::SimdTarget> {
 protected:
  void SetUp() override {
    testing::UseSimdTarget(GetParam().bits);
    ASSERT_EQ(Nv12ConverterTarget(), GetParam().name);
  }
  void TearDown() override { testing::UseSimdTarget(0); }
};

struct ColourCase {
  uint32_t rgb;
  Yuv expected;
};

// Reference values of BT.709 in video range (8-bit, rounded); the
// converter's fixed point gives them exactly.
TEST_P(Nv12Converter, ConvertsPrimariesToBt709VideoRange) {
  const ColourCase cases[] = {
      {0x000000, {16, 128, 128}}, {0xffffff, {235, 128, 128}}, {0xff0000, {63, 102, 240}},
      {0x00ff00, {173, 42, 26}},  {0x0000ff, {32, 240, 118}},  {0x808080, {126, 128, 128}},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.rgb);
    // Wide enough for whole vectors and a tail.
    constexpr int kWidth = 70, kHeight = 4;
    auto pixels = Solid(kWidth, kHeight, c.rgb);
    PixelBuffer buffer(kWidth, kHeight);
    std::vector<uint8_t> scratch;
    ConvertToNv12({pixels.data(), kWidth, kHeight, kWidth * 4}, buffer, scratch);
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        ASSERT_EQ(buffer.luma()[y * buffer.luma_stride() + x], c.expected.y) << x << "," << y;
    for (int y = 0; y < kHeight / 2; ++y)
      for (int x = 0; x < kWidth / 2; ++x) {
        ASSERT_EQ(buffer.chroma()[y * buffer.chroma_stride() + 2 * x], c.expected.cb) << x;
        ASSERT_EQ(buffer.chroma()[y * buffer.chroma_stride() + 2 * x + 1], c.expected.cr) << x;
      }
    const Yuv single = Bt709VideoRange((c.rgb >> 16) & 0xff, (c.rgb >> 8) & 0xff, c.rgb & 0xff);
    EXPECT_EQ(single.y, c.expected.y);
    EXPECT_EQ(single.cb, c.expected.cb);
    EXPECT_EQ(single.cr, c.expected.cr);
  }
}

TEST_P(Nv12Converter, ChromaIsTheMeanOfItsBlockAndOddSizesAreCovered) {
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

// Every kernel gives the reference formulas' values bit for bit, for any
// colours, whole vectors and tails, odd widths and heights, and a source
// stride wider than its rows.
TEST_P(Nv12Converter, MatchesTheScalarFormulasBitForBit) {
  const std::pair<int, int> sizes[] = {{1, 1}, {2, 2}, {3, 5}, {17, 3}, {64, 8}, {129, 33}};
  for (auto [width, height] : sizes) {
    SCOPED_TRACE(std::to_string(width) + "x" + std::to_string(height));
    auto pixels = Noise(width, height, static_cast<uint32_t>(width * 1000 + height));
    // The same picture inside a wider one.
    const int stride = width * 4 + 36;
    std::vector<uint8_t> padded(static_cast<size_t>(stride) * height, 0xee);
    for (int y = 0; y < height; ++y)
      std::copy_n(&pixels[static_cast<size_t>(y) * width * 4], width * 4, &padded[y * stride]);
    PixelBuffer buffer(width, height);
    std::vector<uint8_t> scratch;
    ConvertToNv12({padded.data(), width, height, stride}, buffer, scratch);
    EXPECT_EQ(Planes(buffer), Reference(pixels, width, height));
  }
}

TEST_P(Nv12Converter, ScalesToTheTargetSize) {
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

// Converting only a changed area gives what converting the whole new picture
// gives, scaled or not, and touches nothing else.
TEST_P(Nv12Converter, AChangedAreaAloneGivesTheWholeConversion) {
  struct Case {
    int source_width, source_height, target_width, target_height;
    Area changed;
  };
  const Case cases[] = {
      {101, 61, 101, 61, {33, 17, 9, 5}},    // odd position and size
      {101, 61, 101, 61, {96, 58, 5, 3}},    // at the odd edges
      {240, 136, 180, 102, {50, 40, 7, 3}},  // scaled by three quarters
      {240, 136, 180, 102, {0, 0, 240, 1}},  // the top row
      {240, 136, 180, 102, {237, 120, 3, 16}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source_width) + " -> " + std::to_string(c.target_width) + " at " +
                 std::to_string(c.changed.x) + "," + std::to_string(c.changed.y));
    const int stride = c.source_width * 4;
    auto before = Noise(c.source_width, c.source_height, 1);
    auto after = before;
    auto noise = Noise(c.changed.width, c.changed.height, 2);
    for (int y = 0; y < c.changed.height; ++y)
      std::copy_n(&noise[static_cast<size_t>(y) * c.changed.width * 4], c.changed.width * 4,
                  &after[(c.changed.y + y) * stride + c.changed.x * 4]);
    std::vector<uint8_t> scratch;
    PixelBuffer partial(c.target_width, c.target_height), whole(c.target_width, c.target_height);
    ConvertToNv12({before.data(), c.source_width, c.source_height, stride}, partial, scratch);
    const Area written = ConvertAreaToNv12({after.data(), c.source_width, c.source_height, stride},
                                           partial, c.changed, scratch);
    ConvertToNv12({after.data(), c.source_width, c.source_height, stride}, whole, scratch);
    EXPECT_EQ(Planes(partial), Planes(whole));
    EXPECT_FALSE(written.empty());
    EXPECT_LT(written.width * written.height, c.target_width * c.target_height / 2 + c.target_width)
        << "only around the change";
  }
}

INSTANTIATE_TEST_SUITE_P(EachInstructionSet, Nv12Converter,
                         ::testing::ValuesIn(testing::SupportedSimdTargets()),
                         [](const auto& info) { return info.param.name; });

TEST(CursorComposite, IsBlendedAndClipped) {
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
