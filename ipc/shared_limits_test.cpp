#include "ipc/shared_limits.h"

#include <gtest/gtest.h>

#include "ipc/message_framing.h"

namespace trd::ipc {
namespace {

TEST(SharedLimitsTest, FrameLimitsOfEachDirection) {
  struct Case {
    int64_t limit;
  } cases[] = {{IpcLimits::helperToServiceMaxBytes},
               {IpcLimits::serviceToHelperMaxBytes},
               {IndicatorLimits::maxBytes},
               {IpcLimits::firstMessageMaxBytes}};
  for (const Case& c : cases) {
    const std::vector<uint8_t> body(static_cast<size_t>(c.limit), 1);
    EXPECT_NO_THROW(MessageFraming::frame(body, c.limit)) << c.limit;
    std::vector<uint8_t> over = body;
    over.push_back(1);
    EXPECT_THROW(MessageFraming::frame(over, c.limit), FramingViolation) << c.limit;
  }
  EXPECT_EQ(IpcLimits::helperToServiceMaxBytes, 8'388'608);
  EXPECT_EQ(IndicatorLimits::maxBytes, 2'097'152);
}

TEST(SharedLimitsTest, ClipboardCountsUtf8Bytes) {
  EXPECT_TRUE(ClipboardLimits::fits(std::string(1'048'576, 'a')));
  EXPECT_FALSE(ClipboardLimits::fits(std::string(1'048'577, 'a')));
  std::string three_byte;
  for (int i = 0; i < 349'526; ++i) three_byte += "\xE3\x81\x82";  // 1,048,578 bytes
  EXPECT_FALSE(ClipboardLimits::fits(three_byte));
}

TEST(SharedLimitsTest, SpansAreExact) {
  EXPECT_EQ(CaptureLimits::desktopPoll, std::chrono::milliseconds(200));
  EXPECT_EQ(CaptureLimits::firstRetry * 10, CaptureLimits::maxRetry);
  EXPECT_EQ(IpcLimits::handshakeTimeout, std::chrono::seconds(5));
  EXPECT_EQ(IpcLimits::helperLivenessTimeout.count(), 10'000'000'000);
}

}  // namespace
}  // namespace trd::ipc
