#include "platform/input/x_posted_events.h"

#include <cmath>

#include "ipc/utf.h"
#include "platform/input/x_keycodes.h"

namespace trd::platform::input {
namespace {

int32_t Pixel(double v) { return static_cast<int32_t>(std::lround(std::floor(v))); }

// The one Unicode scalar of a UTF-8 text; none for an empty, longer or
// ill-formed text.
std::optional<char32_t> OneScalar(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const ipc::Utf8Char c = ipc::DecodeUtf8At(text, 0);
  if (!c.wellFormed || c.length != text.size()) return std::nullopt;
  return c.code;
}

}  // namespace

uint8_t XButtonForMouseButton(MouseButtonNumber button) {
  switch (button) {
    case 0:
      return 1;
    case 1:
      return 3;
    case 2:
      return 2;
    case 3:
      return 8;
    case 4:
      return 9;
    default:
      return 0;
  }
}

XPostedEvents::XPostedEvents(std::string display)
    : x_(std::make_shared<XInputConnection>(std::move(display))) {}

XPostedEvents::XPostedEvents(std::shared_ptr<XInputConnection> connection)
    : x_(std::move(connection)) {}

bool XPostedEvents::PostMouse(MouseEventType type, Point location, MouseButtonNumber button,
                              int64_t, uint64_t) {
  // The modifier state of X events comes from the keys XTEST holds down, which
  // are the modifiers the flags describe; X clients count clicks themselves.
  const uint8_t x_button = XButtonForMouseButton(button);
  switch (type) {
    case MouseEventType::kMoved:
    case MouseEventType::kLeftDragged:
    case MouseEventType::kRightDragged:
    case MouseEventType::kOtherDragged:
      return x_->MotionTo(Pixel(location.x), Pixel(location.y));
    case MouseEventType::kLeftDown:
    case MouseEventType::kRightDown:
    case MouseEventType::kOtherDown:
    case MouseEventType::kLeftUp:
    case MouseEventType::kRightUp:
    case MouseEventType::kOtherUp: {
      if (x_button == 0) return false;
      const bool down = type == MouseEventType::kLeftDown || type == MouseEventType::kRightDown ||
                        type == MouseEventType::kOtherDown;
      // A button event happens where it says, as a system mouse event does.
      const auto at = x_->Pointer();
      if (!at || Pixel(at->x) != Pixel(location.x) || Pixel(at->y) != Pixel(location.y)) {
        if (!x_->MotionTo(Pixel(location.x), Pixel(location.y))) return false;
      }
      return x_->Button(x_button, down);
    }
  }
  return false;
}

bool XPostedEvents::PostKey(uint16_t virtual_key, bool down, uint64_t) {
  const auto keycode = XKeycodeForVirtualKey(virtual_key);
  if (!keycode) return false;
  return x_->Key(*keycode, down);
}

bool XPostedEvents::PostScroll(int32_t vertical, int32_t horizontal, std::optional<Point> location,
                               uint64_t) {
  int64_t up_clicks = 0;
  int64_t left_clicks = 0;
  {
    std::lock_guard guard(lock_);
    vertical_rest_ += vertical;
    horizontal_rest_ += horizontal;
    up_clicks = vertical_rest_ / kPixelsPerWheelClick;
    left_clicks = horizontal_rest_ / kPixelsPerWheelClick;
    vertical_rest_ -= up_clicks * kPixelsPerWheelClick;
    horizontal_rest_ -= left_clicks * kPixelsPerWheelClick;
  }
  if (location && !x_->MotionTo(Pixel(location->x), Pixel(location->y))) return false;
  auto clicks = [this](int64_t count, uint8_t positive, uint8_t negative) {
    const uint8_t button = count > 0 ? positive : negative;
    for (int64_t i = 0; i < std::llabs(count); ++i) {
      if (!x_->Button(button, true) || !x_->Button(button, false)) return false;
    }
    return true;
  };
  // Buttons 4 and 5 scroll up and down, 6 and 7 left and right.
  return clicks(up_clicks, 4, 5) && clicks(left_clicks, 6, 7);
}

bool XPostedEvents::PostUnicode(const std::string& text, bool down) {
  const auto scalar = OneScalar(text);
  if (!scalar) return false;
  return x_->TypeKeysym(KeysymForScalar(*scalar), down);
}

std::optional<Point> XPostedEvents::PointerLocation() { return x_->Pointer(); }

bool XPostedEvents::WarpPointer(Point to) { return x_->Warp(Pixel(to.x), Pixel(to.y)); }

std::optional<Rect> XPostedEvents::MainDisplayBounds() { return x_->MainDisplay(); }

std::optional<bool> XPostedEvents::CapsLockState() { return x_->CapsLock(); }

bool XPostedEvents::SetCapsLockState(bool on) { return x_->SetCapsLock(on); }

}  // namespace trd::platform::input
