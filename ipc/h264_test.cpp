#include "ipc/h264.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace trd::ipc {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::ElementsAre;

TEST(H264Test, FindsUnitsOfAnnexBBuffers) {
  using Range = H264::NalRange;
  struct Case {
    Bytes data;
    std::vector<Range> expected;
  };
  const Case cases[] = {
      {{0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x00, 0x01, 0x68, 0x00, 0x00, 0x01, 0x65, 0x00},
       {{4, 6}, {9, 10}, {13, 14}}},
      {{0x00, 0x00, 0x01}, {}},
      {{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x41}, {{7, 8}}},
      {{0x09, 0x09, 0x00, 0x00, 0x01, 0x41, 0x00, 0x00}, {{5, 6}}},
      {{0x41, 0x9A, 0x00, 0x00}, {}},
      {{}, {}},
      {{0x00, 0x00, 0x01, 0x41, 0x02, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x01, 0x65},
       {{3, 9}, {12, 13}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(H264::nalUnits(c.data), c.expected) << ::testing::PrintToString(c.data);
  }
  const Bytes sample = cases[0].data;
  EXPECT_THAT(H264::nalTypes(sample), ElementsAre(7, 8, 5));
  EXPECT_TRUE(H264::containsIDR(sample));
  EXPECT_FALSE(H264::containsIDR(Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x41, 0x00, 0x05}));
  const std::string text(sample.begin(), sample.end());
  EXPECT_THAT(H264::nalTypes(text), ElementsAre(7, 8, 5));
}

}  // namespace
}  // namespace trd::ipc
