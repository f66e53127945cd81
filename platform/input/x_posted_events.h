// Posted events on an X server: XTEST fakes every key, button and motion, so
// the server delivers them from its XTEST devices. Virtual keys go through our
// own table to evdev keycodes; typed text goes through a spare keycode remapped
// to the character, so any character types whatever the layout; Caps Lock is
// the keyboard's XKB lock state.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/input/posted_events.h"
#include "platform/input/x_connection.h"

namespace trd::platform::input {

class XPostedEvents final : public PostedEvents {
 public:
  static constexpr int32_t kPixelsPerWheelClick = 40;

  // `display` as for XOpenDisplay; empty means $DISPLAY.
  explicit XPostedEvents(std::string display = "");
  explicit XPostedEvents(std::shared_ptr<XInputConnection> connection);

  bool PostMouse(MouseEventType type, Point location, MouseButtonNumber button, int64_t click_state,
                 uint64_t flags) override;
  bool PostKey(uint16_t virtual_key, bool down, uint64_t flags) override;
  bool PostScroll(int32_t vertical, int32_t horizontal, std::optional<Point> location,
                  uint64_t flags) override;
  bool PostUnicode(const std::string& text, bool down) override;
  std::optional<Point> PointerLocation() override;
  bool WarpPointer(Point to) override;
  std::optional<Rect> MainDisplayBounds() override;
  std::optional<bool> CapsLockState() override;
  bool SetCapsLockState(bool on) override;

 private:
  std::shared_ptr<XInputConnection> x_;
  std::mutex lock_;
  // Pixels not yet scrolled by a whole wheel click.
  int64_t vertical_rest_ = 0;
  int64_t horizontal_rest_ = 0;
};

// X button number of a mouse button number (left, right, middle, back,
// forward); 0 for any other number.
uint8_t XButtonForMouseButton(MouseButtonNumber button);

}  // namespace trd::platform::input
