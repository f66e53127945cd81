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
  spares_.clear();
  typing_.clear();
  pressed_.clear();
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
  return LockCaps(on) && Sync();
}

namespace {

constexpr uint32_t kShiftL = 0xFFE1;
// Num Lock changes only the keypad's symbols, which no text character types.
constexpr uint16_t kNumLockMask = XCB_MOD_MASK_2;

}  // namespace

bool XInputConnection::TypeKeysym(uint32_t keysym, bool down) {
  std::lock_guard guard(lock_);
  if (!Open()) return false;
  if (!down) {
    const auto it = pressed_.find(keysym);
    if (it == pressed_.end()) return true;
    const uint8_t keycode = it->second;
    pressed_.erase(it);
    return Fake(XCB_KEY_RELEASE, keycode, 0, 0);
  }
  // The mapping is read afresh for each press: another client may have
  // changed the layout since, and no notice of that reaches this connection
  // reliably.
  const xcb_setup_t* setup = xcb_get_setup(c_);
  const int min = setup->min_keycode;
  const int max = setup->max_keycode;
  Reply<xcb_get_keyboard_mapping_reply_t> map(xcb_get_keyboard_mapping_reply(
      c_,
      xcb_get_keyboard_mapping(c_, static_cast<uint8_t>(min), static_cast<uint8_t>(max - min + 1)),
      nullptr));
  if (!map) return false;
  const uint32_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
  const int per = map->keysyms_per_keycode;
  auto sym = [&](int keycode, int column) {
    return column < per ? syms[(keycode - min) * per + column] : 0u;
  };

  bool caps_lock = false;
  bool plain = false;
  if (xkb_) {
    Reply<xcb_xkb_get_state_reply_t> state(
        xcb_xkb_get_state_reply(c_, xcb_xkb_get_state(c_, XCB_XKB_ID_USE_CORE_KBD), nullptr));
    if (!state) return false;
    caps_lock = (state->lockedMods & XCB_MOD_MASK_LOCK) != 0;
    const uint16_t others = state->mods & ~kNumLockMask & ~(caps_lock ? XCB_MOD_MASK_LOCK : 0);
    plain = others == 0 && state->group == 0;
  }

  // A key of the layout types the keysym without touching the mapping, so a
  // client that reads the mapping late still reads it right. Keycodes the
  // typing remapped are not the layout's.
  std::optional<uint8_t> keycode;
  std::optional<uint8_t> shift_key;  // pressed around the key for its second symbol
  if (plain) {
    std::optional<uint8_t> shift;
    for (int k = min; k <= max && !shift; ++k) {
      if (sym(k, 0) == kShiftL) shift = static_cast<uint8_t>(k);
    }
    for (int column = 0; column < (shift ? 2 : 1) && !keycode; ++column) {
      for (int k = min; k <= max && !keycode; ++k) {
        if (sym(k, column) == keysym && !Remapped(k)) keycode = static_cast<uint8_t>(k);
      }
      if (keycode && column == 1) shift_key = shift;
    }
  }
  if (!keycode) keycode = SpareTyping(keysym, syms, min, max, per);
  if (!keycode) return false;
  // Caps Lock would turn a lower-case letter into its capital.
  if (caps_lock && !LockCaps(false)) return false;
  const bool ok = (!shift_key || Fake(XCB_KEY_PRESS, *shift_key, 0, 0)) &&
                  Fake(XCB_KEY_PRESS, *keycode, 0, 0) &&
                  (!shift_key || Fake(XCB_KEY_RELEASE, *shift_key, 0, 0));
  if (caps_lock && !LockCaps(true)) return false;
  if (!ok) return false;
  pressed_[keysym] = *keycode;
  return true;
}

bool XInputConnection::Remapped(int keycode) const {
  return std::any_of(typing_.begin(), typing_.end(),
                     [keycode](const auto& entry) { return entry.second == keycode; });
}

std::optional<uint8_t> XInputConnection::SpareTyping(uint32_t keysym, const uint32_t* syms, int min,
                                                     int max, int per) {
  auto empty = [&](int k) {
    for (int i = 0; i < per; ++i) {
      if (syms[(k - min) * per + i] != 0) return false;
    }
    return true;
  };
  auto types = [&](int k, uint32_t s) {
    return per >= 2 && syms[(k - min) * per] == s && syms[(k - min) * per + 1] == s;
  };
  // Forget remappings that somebody else's change of the mapping undid.
  std::erase_if(typing_, [&](const auto& entry) { return !types(entry.second, entry.first); });
  // The spares of this mapping: empty keycodes and those the typing remapped,
  // in least-recently-used order, those not seen before last.
  std::vector<uint8_t> spares;
  for (uint8_t k : spares_) {
    if (empty(k) || Remapped(k)) spares.push_back(k);
  }
  for (int k = min; k <= max; ++k) {
    if (empty(k) && std::find(spares.begin(), spares.end(), k) == spares.end()) {
      spares.push_back(static_cast<uint8_t>(k));
    }
  }
  spares_ = std::move(spares);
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
  const xcb_keysym_t both[2] = {keysym, keysym};
  xcb_change_keyboard_mapping(c_, 1, keycode, 2, both);
  if (!Sync()) return std::nullopt;
  typing_[keysym] = keycode;
  touch(keycode);
  return keycode;
}

bool XInputConnection::LockCaps(bool on) {
  if (!c_) return false;
  xcb_void_cookie_t cookie = xcb_xkb_latch_lock_state_checked(
      c_, XCB_XKB_ID_USE_CORE_KBD, XCB_MOD_MASK_LOCK, on ? XCB_MOD_MASK_LOCK : 0, 0, 0, 0, 0, 0);
  Reply<xcb_generic_error_t> error(xcb_request_check(c_, cookie));
  return !error;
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
