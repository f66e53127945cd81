// One connection to an X server for injecting input through XTEST, shared by
// the posted-events stand-in and the virtual HID stand-in. Opens lazily and
// again after the server connection broke; every call is serialised by the
// object's lock and waits until the server has handled it, so events from
// several posters keep their order.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/input/posted_events.h"

struct xcb_connection_t;

namespace trd::platform::input {

class XInputConnection {
 public:
  // `display` as for XOpenDisplay; empty means $DISPLAY.
  explicit XInputConnection(std::string display);
  ~XInputConnection();
  XInputConnection(const XInputConnection&) = delete;
  XInputConnection& operator=(const XInputConnection&) = delete;

  bool Key(uint8_t keycode, bool down);
  // X button numbers (1 left, 2 middle, 3 right, 4 to 7 wheel, 8 back, 9 forward).
  bool Button(uint8_t button, bool down);
  bool MotionTo(int32_t x, int32_t y);
  bool Warp(int32_t x, int32_t y);
  std::optional<Point> Pointer();
  // The primary RandR monitor, else the first, else the whole screen.
  std::optional<Rect> MainDisplay();
  std::optional<bool> CapsLock();
  bool SetCapsLock(bool on);
  // Presses or releases a key that types `keysym` whatever the modifiers in
  // force: a key of the layout where no modifier but Num Lock is in force
  // (with Shift pressed around it for its second symbol), else a spare keycode
  // (one with no symbols) mapped to the keysym, the least recently used first.
  // Caps Lock is unlocked around the press. False when no key can type it.
  bool TypeKeysym(uint32_t keysym, bool down);

 private:
  bool Open();                                                    // with lock_ held
  bool Sync();                                                    // with lock_ held
  bool Fake(uint8_t type, uint8_t detail, int32_t x, int32_t y);  // with lock_ held
  void RestoreSpares();                                           // with lock_ held
  bool LockCaps(bool on);                                         // with lock_ held
  bool Remapped(int keycode) const;  // a keycode the typing remapped; with lock_ held
  std::optional<uint8_t> SpareTyping(uint32_t keysym, const uint32_t* syms, int min, int max,
                                     int per);  // with lock_ held

  std::string display_;
  std::mutex lock_;
  xcb_connection_t* c_ = nullptr;
  uint32_t root_ = 0;
  int root_width_ = 0;
  int root_height_ = 0;
  bool xkb_ = false;
  // Text typing: spare keycodes in least-recently-used order, what each
  // remapped one types now, and the keycode each typed keysym is held down on.
  std::vector<uint8_t> spares_;
  std::unordered_map<uint32_t, uint8_t> typing_;
  std::unordered_map<uint32_t, uint8_t> pressed_;
};

// The keysym that types a Unicode scalar.
uint32_t KeysymForScalar(char32_t scalar);

}  // namespace trd::platform::input
