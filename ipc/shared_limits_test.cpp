#include "ipc/shared_limits.h"

#include <gtest/gtest.h>

#include "Ipc/local_ipc.pb.h"

#include "ipc/message_framing.h"

namespace trd::ipc {
namespace {

using tovanremotedesktop::ipc::v1::ServiceToHelper;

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

TEST(InputLimitsTest, ChecksEveryCase) {
  ServiceToHelper m;
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_pointer_move()->set_x(65536);
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_pointer_move()->set_x(65535);
  EXPECT_TRUE(InputLimits::IsValid(m));
  m.mutable_pointer_button()->set_button(static_cast<tovanremotedesktop::ipc::v1::MouseButton>(6));
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_pointer_wheel()->set_delta_y(INT32_MIN);
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_pointer_wheel()->set_delta_y(-1200);
  EXPECT_TRUE(InputLimits::IsValid(m));
  m.mutable_key_input()->set_scan_code(0);
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_key_input()->set_scan_code(128);
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_key_input()->set_scan_code(127);
  EXPECT_TRUE(InputLimits::IsValid(m));
  // 2048 characters outside the BMP are 4096 UTF-16 units.
  std::string text;
  for (int i = 0; i < 2048; ++i) text += "\xf0\x9f\x98\x80";
  m.mutable_text_input()->set_text(text);
  EXPECT_TRUE(InputLimits::IsValid(m));
  m.mutable_text_input()->set_text(text + "a");
  EXPECT_FALSE(InputLimits::IsValid(m));
  // Ill-formed bytes count as the replacement characters they read as.
  m.mutable_text_input()->set_text(std::string(4096, '\x80'));
  EXPECT_TRUE(InputLimits::IsValid(m));
  m.mutable_text_input()->set_text(std::string(4097, '\x80'));
  EXPECT_FALSE(InputLimits::IsValid(m));
  m.mutable_start_video();
  EXPECT_FALSE(InputLimits::IsValid(m));
}

}  // namespace
}  // namespace trd::ipc
