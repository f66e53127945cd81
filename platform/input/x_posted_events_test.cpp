#include "platform/input/x_posted_events.h"

#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "base/test_wait.h"
#include "platform/input/testing/x_event_recorder.h"
#include "platform/input/x_keycodes.h"
#include "platform/screen/testing/xvfb.h"

namespace trd::platform::input {
namespace {

using testing::RecordedEvent;
using Type = RecordedEvent::Type;

TEST(XKeycodes, MapKeysByPosition) {
  EXPECT_EQ(XKeycodeForVirtualKey(0x00), 38);   // A
  EXPECT_EQ(XKeycodeForVirtualKey(0x24), 36);   // Return
  EXPECT_EQ(XKeycodeForVirtualKey(0x38), 50);   // Shift
  EXPECT_EQ(XKeycodeForVirtualKey(0x7E), 111);  // Up
  EXPECT_EQ(XKeycodeForVirtualKey(0x34), std::nullopt);
  EXPECT_EQ(XKeycodeForVirtualKey(0x400), std::nullopt);
  EXPECT_EQ(XKeycodeForHidUsage(0x04), 38);  // A
  EXPECT_EQ(XKeycodeForHidUsage(0x28), 36);  // Enter
  EXPECT_EQ(XKeycodeForHidUsage(0xE1), 50);  // Left Shift
  EXPECT_EQ(XKeycodeForHidUsage(0x66), std::nullopt);
  EXPECT_EQ(XKeycodeForHidUsage(0x00), std::nullopt);
}

class XPostedEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb_ = screen::testing::XvfbServer::Start(640, 480);
    ASSERT_TRUE(xvfb_);
    recorder_ = std::make_unique<testing::XEventRecorder>(xvfb_->display());
    ASSERT_TRUE(recorder_->ok());
    events_ = std::make_unique<XPostedEvents>(xvfb_->display());
  }
  void TearDown() override {
    events_.reset();
    recorder_.reset();
    xvfb_.reset();
  }

  std::unique_ptr<screen::testing::XvfbServer> xvfb_;
  std::unique_ptr<testing::XEventRecorder> recorder_;
  std::unique_ptr<XPostedEvents> events_;
};

TEST_F(XPostedEventsTest, KeysArriveFromTheXtestDeviceWithTheirLayoutSymbols) {
  ASSERT_TRUE(events_->PostKey(0x38, true, kFlagShift));  // Shift
  ASSERT_TRUE(events_->PostKey(0x00, true, kFlagShift));  // A
  ASSERT_TRUE(events_->PostKey(0x00, false, kFlagShift));
  ASSERT_TRUE(events_->PostKey(0x38, false, 0));
  EXPECT_FALSE(events_->PostKey(0x34, true, 0));
  const auto got = recorder_->WaitFor(4, {Type::kKeyPress, Type::kKeyRelease});
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].keycode, 50);
  EXPECT_EQ(got[1].type, Type::kKeyPress);
  EXPECT_EQ(got[1].text, "A");
  EXPECT_EQ(got[1].modifiers & 1u, 1u);
  EXPECT_EQ(got[2].type, Type::kKeyRelease);
  for (const auto& e : got) EXPECT_TRUE(e.from_xtest);
}

TEST_F(XPostedEventsTest, TextTypesCharactersOutsideTheLayout) {
  const std::string text[] = {"h", "é", "ж", "€", "😀", "h"};
  for (const auto& c : text) {
    ASSERT_TRUE(events_->PostUnicode(c, true)) << c;
    ASSERT_TRUE(events_->PostUnicode(c, false)) << c;
  }
  EXPECT_FALSE(events_->PostUnicode("ab", true));
  EXPECT_FALSE(events_->PostUnicode("", true));
  recorder_->WaitFor(12, {Type::kKeyPress, Type::kKeyRelease});
  EXPECT_EQ(recorder_->TypedText(), "héж€😀h");
}

// Posts each character of `text` as a Unicode key press and release.
void TypeText(XPostedEvents& events, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = 1;
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    const std::string c(text.substr(i, n));
    ASSERT_TRUE(events.PostUnicode(c, true)) << c;
    ASSERT_TRUE(events.PostUnicode(c, false)) << c;
    i += n;
  }
}

TEST_F(XPostedEventsTest, ALongTextComesOutWholeForAClientThatReadsTheMappingLate) {
  // More distinct characters than the keyboard has spare keycodes, and a few
  // the layout lacks; the client gets to the events only after all are sent.
  const std::string text =
      "The quick brown fox jumps over the lazy dog, 0123456789 (!?) ~ Grüße aus Köln: ½ €";
  recorder_->Pause();
  ASSERT_NO_FATAL_FAILURE(TypeText(*events_, text));
  recorder_->Resume();
  base::testing::WaitUntil([&] { return recorder_->TypedText().size() >= text.size(); });
  EXPECT_EQ(recorder_->TypedText(), text);
}

TEST_F(XPostedEventsTest, TextIgnoresTheModifiersInForce) {
  struct Case {
    const char* name;
    bool caps_lock;
    bool shift_held;
  };
  for (const Case& c : {Case{"caps lock", true, false}, Case{"shift held", false, true},
                        Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    recorder_->Clear();
    ASSERT_TRUE(events_->SetCapsLockState(c.caps_lock));
    if (c.shift_held) {
      ASSERT_TRUE(events_->PostKey(0x38, true, kFlagShift));
    }
    const std::string text = "aB1!é";
    ASSERT_NO_FATAL_FAILURE(TypeText(*events_, text));
    if (c.shift_held) {
      ASSERT_TRUE(events_->PostKey(0x38, false, 0));
    }
    ASSERT_TRUE(events_->SetCapsLockState(false));
    base::testing::WaitUntil([&] { return recorder_->TypedText().size() >= text.size(); });
    EXPECT_EQ(recorder_->TypedText(), text);
  }
}

TEST_F(XPostedEventsTest, PointerMovesButtonsAndWheel) {
  ASSERT_TRUE(events_->PostMouse(MouseEventType::kMoved, {100, 50}, 0, 0, 0));
  ASSERT_TRUE(events_->PostMouse(MouseEventType::kLeftDown, {100, 50}, 0, 1, 0));
  ASSERT_TRUE(events_->PostMouse(MouseEventType::kLeftDragged, {120, 60}, 0, 1, 0));
  ASSERT_TRUE(events_->PostMouse(MouseEventType::kLeftUp, {120, 60}, 0, 1, 0));
  ASSERT_TRUE(events_->PostMouse(MouseEventType::kOtherDown, {120, 60}, 3, 1, 0));
  ASSERT_TRUE(events_->PostMouse(MouseEventType::kOtherUp, {120, 60}, 3, 1, 0));
  // 80 px up is two wheel clicks; 20 px left twice is one.
  ASSERT_TRUE(events_->PostScroll(80, 20, std::nullopt, 0));
  ASSERT_TRUE(events_->PostScroll(0, 20, std::nullopt, 0));
  const auto buttons = recorder_->WaitFor(10, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 10u);
  const int expected[] = {1, 1, 8, 8, 4, 4, 4, 4, 6, 6};
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(buttons[i].button, expected[i]) << i;
  EXPECT_EQ(buttons[0].x, 100);
  EXPECT_EQ(buttons[0].y, 50);
  EXPECT_EQ(buttons[1].x, 120);
  for (const auto& e : buttons) EXPECT_TRUE(e.from_xtest);
  EXPECT_EQ(events_->PointerLocation(), (Point{120, 60}));
}

TEST_F(XPostedEventsTest, WarpBoundsAndCapsLock) {
  EXPECT_EQ(events_->MainDisplayBounds(), (Rect{0, 0, 640, 480}));
  ASSERT_TRUE(events_->WarpPointer({300, 200}));
  EXPECT_EQ(events_->PointerLocation(), (Point{300, 200}));
  EXPECT_EQ(events_->CapsLockState(), false);
  ASSERT_TRUE(events_->SetCapsLockState(true));
  EXPECT_EQ(events_->CapsLockState(), true);
  ASSERT_TRUE(events_->SetCapsLockState(false));
  EXPECT_EQ(events_->CapsLockState(), false);
}

TEST(XPostedEventsWithoutServer, EveryPostFails) {
  XPostedEvents events(":65000");
  EXPECT_FALSE(events.PostKey(0x00, true, 0));
  EXPECT_FALSE(events.PostUnicode("a", true));
  EXPECT_EQ(events.PointerLocation(), std::nullopt);
  EXPECT_EQ(events.CapsLockState(), std::nullopt);
}

}  // namespace
}  // namespace trd::platform::input
