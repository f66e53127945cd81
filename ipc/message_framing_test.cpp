#include "ipc/message_framing.h"

#include <gtest/gtest.h>

namespace trd::ipc {
namespace {

using Bytes = std::vector<uint8_t>;

FramingViolation Violation(auto&& f) {
  try {
    f();
  } catch (const FramingViolation& v) {
    return v;
  }
  ADD_FAILURE() << "no violation";
  return FramingViolation::empty();
}

TEST(MessageFramingTest, FrameLayoutAndLimits) {
  const Bytes body(300, 0xAB);
  const Bytes framed = MessageFraming::frame(body, 300);
  ASSERT_EQ(framed.size(), 304u);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 4), (Bytes{0x2C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(framed.begin() + 4, framed.end()), body);
  EXPECT_EQ(Violation([&] { MessageFraming::frame(body, 299); }),
            FramingViolation::overLimit(300, 299));
  EXPECT_EQ(Violation([&] { MessageFraming::frame(Bytes{}, 1 << 20); }), FramingViolation::empty());
  EXPECT_EQ(FramingViolation::overLimit(70000, 65536).description(),
            "overLimit(length: 70000, limit: 65536)");
}

TEST(FrameDecoderTest, PartialHeaderAndBodyAtTheEnd) {
  FrameDecoder d;
  d.append(Bytes{5, 0, 0});
  EXPECT_EQ(d.next(100), std::nullopt);
  EXPECT_EQ(d.bufferedCount(), 3);
  EXPECT_EQ(Violation([&] { d.finish(); }), FramingViolation::endedInsideHeader());
  d.append(Bytes{0, 1, 2});
  EXPECT_EQ(d.next(100), std::nullopt);
  EXPECT_EQ(Violation([&] { d.finish(); }), FramingViolation::endedInsideBody());
}

TEST(FrameDecoderTest, BadHeadersFailAtOnceAndAgain) {
  FrameDecoder zero;
  zero.append(Bytes{0, 0, 0, 0});
  EXPECT_EQ(Violation([&] { zero.next(100); }), FramingViolation::empty());
  EXPECT_EQ(Violation([&] { zero.next(100); }), FramingViolation::empty());

  FrameDecoder big;
  big.append(Bytes{0x01, 0x00, 0x01, 0x00});  // 65,537, before any body byte
  EXPECT_EQ(Violation([&] { big.next(65'536); }), FramingViolation::overLimit(65'537, 65'536));

  FrameDecoder fits;
  fits.append(Bytes{0x00, 0x00, 0x01, 0x00});  // 65,536
  EXPECT_EQ(fits.next(65'536), std::nullopt);
}

TEST(FrameDecoderTest, WholeFramesInOneAppendAndOneByteAtATime) {
  FrameDecoder d;
  Bytes two = MessageFraming::frame(Bytes{1, 2}, 10);
  const Bytes b = MessageFraming::frame(Bytes{3}, 10);
  two.insert(two.end(), b.begin(), b.end());
  d.append(two);
  EXPECT_EQ(d.next(10), (Bytes{1, 2}));
  EXPECT_EQ(d.next(10), (Bytes{3}));
  EXPECT_EQ(d.next(10), std::nullopt);
  EXPECT_EQ(d.bufferedCount(), 0);
  d.finish();

  const Bytes f = MessageFraming::frame(Bytes{7, 8, 9}, 10);
  for (size_t i = 0; i < f.size(); ++i) {
    EXPECT_EQ(d.next(10), std::nullopt);
    d.append(Bytes{f[i]});
  }
  EXPECT_EQ(d.next(10), (Bytes{7, 8, 9}));
}

TEST(FrameDecoderTest, ManySmallFramesKeepTheBufferBounded) {
  FrameDecoder d;
  const Bytes f = MessageFraming::frame(Bytes(100, 1), 1000);
  Bytes stream;
  for (int i = 0; i < 2000; ++i) stream.insert(stream.end(), f.begin(), f.end());
  stream.push_back(9);  // a trailing partial header keeps the buffer from running empty
  d.append(stream);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(d.next(1000), Bytes(100, 1));
  EXPECT_EQ(d.bufferedCount(), 1);
}

}  // namespace
}  // namespace trd::ipc
