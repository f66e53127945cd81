#include "agent/shared/message_model.h"

#include <gtest/gtest.h>

#include <map>

namespace trd::agent::shared {
namespace {

TEST(MessageModelTest, WithoutCapsLock) {
  const ScanCode a{30, false};
  EXPECT_EQ(InputEvent::keyWithCapsLock(a, true, false).withoutCapsLock(),
            InputEvent::key(a, true));
  EXPECT_EQ(InputEvent::key(a, false).withoutCapsLock(), InputEvent::key(a, false));
  EXPECT_EQ(InputEvent::text("x").withoutCapsLock(), InputEvent::text("x"));
}

TEST(MessageModelTest, ExtendedScanCodesAreDistinctKeys) {
  const ScanCode left{0x1D, false}, right{0x1D, true};
  EXPECT_NE(left, right);
  std::map<ScanCode, int> m{{left, 1}, {right, 2}};
  EXPECT_EQ(m.size(), 2u);
}

TEST(MessageModelTest, StructuralEquality) {
  EXPECT_EQ(HelperMessage::health({}), HelperMessage::health({}));
  EXPECT_NE(HelperMessage::health({HelperFault::noH264Encoder, HelperFault::captureUnavailable}),
            HelperMessage::health({HelperFault::captureUnavailable, HelperFault::noH264Encoder}));
  EXPECT_NE(HelperMessage::videoFrame(1, true, {1, 2}), HelperMessage::videoFrame(1, true, {1, 3}));
  EXPECT_NE(DaemonMessage::stopVideo(), DaemonMessage::keyframeRequest());
  EXPECT_LT(HelperFault::noH264Encoder, HelperFault::remoteDesktopUnknown);
}

TEST(MessageModelTest, TextsCompareByCanonicalEquivalence) {
  // "é" precomposed and as "e" + combining acute accent.
  EXPECT_EQ(InputEvent::text("\xC3\xA9"), InputEvent::text("e\xCC\x81"));
  EXPECT_NE(InputEvent::text("e"), InputEvent::text("\xC3\xA9"));
}

}  // namespace
}  // namespace trd::agent::shared
