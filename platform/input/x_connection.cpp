#include "platform/input/x_connection.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
// xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace trd::platform::input {
namespace {

template <class T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

}  // namespace

uint32_t KeysymForScalar(char32_t scalar) {
  if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
  return 0x01000000u | static_cast<uint32_t>(scalar);
}

XInputConnection::XInputConnection(std::string display) : display_(std::move(display)) {}

XInputConnection::~XInputConnection() {
  std::lock_guard guard(lock_);
  if (c_) {
    RestoreSpares();
    if (c_) xcb_disconnect(c_);
  }
}

bool XInputConnection::Open() {
  if (c_ && !xcb_connection_has_error(c_)) return true;
  if (c_) {
    xcb_disconnect(c_);
    c_ = nullptr;
  }
  spares_read_ = false;
  spares_.clear();
  typing_.clear();
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(display_.empty() ? nullptr : display_.c_str(), &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return false;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return false;
  }
  Reply<xcb_test_get_version_reply_t> test(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  if (!test) {
    xcb_disconnect(c);
    return false;
  }
  Reply<xcb_xkb_use_extension_reply_t> xkb(xcb_xkb_use_extension_reply(
      c, xcb_xkb_use_extension(c, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION), nullptr));
  xkb_ = xkb && xkb->supported;
  c_ = c;
  root_ = it.data->root;
  root_width_ = it.data->width_in_pixels;
  root_height_ = it.data->height_in_pixels;
  return true;
}

bool XInputConnection::Sync() {
  Reply<xcb_get_input_focus_reply_t> reply(
      xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  if (!reply) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return false;
  }
  return true;
}

bool XInputConnection::Fake(uint8_t type, uint8_t detail, int32_t x, int32_t y) {
  if (!Open()) return false;
  const bool motion = type == XCB_MOTION_NOTIFY;
  xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, motion ? root_ : XCB_NONE,
                      static_cast<int16_t>(std::clamp(x, -32768, 32767)),
                      static_cast<int16_t>(std::clamp(y, -32768, 32767)), 0);
  return Sync();
}

bool XInputConnection::Key(uint8_t keycode, bool down) {
  std::lock_guard guard(lock_);
  return Fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycode, 0, 0);
}

bool XInputConnection::Button(uint8_t button, bool down) {
  std::lock_guard guard(lock_);
  return Fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, 0, 0);
}

bool XInputConnection::MotionTo(int32_t x, int32_t y) {
  std::lock_guard guard(lock_);
  return Fake(XCB_MOTION_NOTIFY, 0, x, y);
}

bool XInputConnection::Warp(int32_t x, int32_t y) {
  std::lock_guard guard(lock_);
  if (!Open()) return false;
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0,
                   static_cast<int16_t>(std::clamp(x, -32768, 32767)),
                   static_cast<int16_t>(std::clamp(y, -32768, 32767)));
  return Sync();
}

std::optional<Point> XInputConnection::Pointer() {
  std::lock_guard guard(lock_);
  if (!Open()) return std::nullopt;
  Reply<xcb_query_pointer_reply_t> reply(
      xcb_query_pointer_reply(c_, xcb_query_pointer(c_, root_), nullptr));
  if (!reply) return std::nullopt;
  return Point{static_cast<double>(reply->root_x), static_cast<double>(reply->root_y)};
}

std::optional<Rect> XInputConnection::MainDisplay() {
  std::lock_guard guard(lock_);
  if (!Open()) return std::nullopt;
  Reply<xcb_randr_get_monitors_reply_t> reply(
      xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
  std::optional<Rect> first;
  if (reply) {
    for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      const xcb_randr_monitor_info_t* m = it.data;
      const Rect r{static_cast<double>(m->x), static_cast<double>(m->y),
                   static_cast<double>(m->width), static_cast<double>(m->height)};
      if (m->primary) return r;
      if (!first) first = r;
    }
  }
  if (first) return first;
  return Rect{0, 0, static_cast<double>(root_width_), static_cast<double>(root_height_)};
}

std::optional<bool> XInputConnection::CapsLock() {
  std::lock_guard guard(lock_);
  if (!Open() || !xkb_) return std::nullopt;
  Reply<xcb_xkb_get_state_reply_t> reply(
      xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr));
  if (!reply) return std::nullopt;
  return (reply->lockedMods & XCB_MOD_MASK_LOCK) != 0;
}

bool XInputConnection::SetCapsLock(bool on) {
  std::lock_guard guard(lock_);
  if (!Open() || !xkb_) return false;
  xcb_void_cookie_t cookie = xcb_xkb_latch_lock_state_checked(
      c_, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK, on ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0, 0, 0);
  Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
  if (error) return false;
  return Sync();
}

std::optional<uint8_t> XInputConnection::KeycodeTyping(uint32_t keysym) {
  std::lock_guard guard(lock_);
  if (!Open()) return std::nullopt;
  if (!spares_read_) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const uint8_t min = setup->min_keycode;
    const uint8_t max = setup->max_keycode;
    Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
        c_, xcb_get_keyboard_mapping(c_, min, static_cast<uint8_t>(max - min + 1)), nullptr));
    if (!map) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int k = min; k <= max; ++k) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && syms[(k - min) * per + i] == 0;
      if (empty) spares_.push_back(static_cast<uint8_t>(k));
    }
    spares_read_ = true;
  }
  auto touch = [this](uint8_t keycode) {
    spares_.erase(std::find(spares_.begin(), spares_.end(), keycode));
    spares_.push_back(keycode);
  };
  if (auto it = typing_.find(keysym); it != typing_.end()) {
    const uint8_t keycode = it->second;
    touch(keycode);
    return keycode;
  }
  if (spares_.empty()) return std::nullopt;
  const uint8_t keycode = spares_.front();
  std::erase_if(typing_, [keycode](const auto& entry) { return entry.second == keycode; });
  const xcb_keysym_t syms[2] = {keysym, keysym};
  xcb_change_keyboard_mapping(c_, 1, keycode, 2, syms);
  if (!Sync()) return std::nullopt;
  typing_[keysym] = keycode;
  touch(keycode);
  return keycode;
}

void XInputConnection::RestoreSpares() {
  if (typing_.empty() || xcb_connection_has_error(c_)) return;
  for (const auto& [keysym, keycode] : typing_) {
    const xcb_keysym_t none[2] = {0, 0};
    xcb_change_keyboard_mapping(c_, 1, keycode, 2, none);
  }
  typing_.clear();
  Sync();
}

}  // namespace trd::platform::input
