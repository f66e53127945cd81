#pragma once

// One connection to an X server with what the display stream facility needs
// of it: the root window, the RandR monitors and which extensions it has.

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/screen_capture.h"

namespace trd::platform::screen::x11 {

// A RandR monitor: a rectangle of the root window.
struct Monitor {
  uint32_t id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool primary = false;
  bool operator==(const Monitor&) const = default;
};

template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
// An xcb reply, freed with free().
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

class Connection {
 public:
  static std::unique_ptr<Connection> Open(const std::string& name, SystemError* error);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  bool has_shm() const { return shm_; }
  bool has_xfixes() const { return xfixes_; }
  bool has_randr() const { return randr_; }
  bool has_damage() const { return damage_; }
  bool visual_supported() const { return root_depth_ == 24 || root_depth_ == 32; }

  // The monitors of the screen, in the server's order: one query each time.
  std::vector<Monitor> Monitors();
  static uint32_t MainOf(const std::vector<Monitor>& monitors);
  std::optional<Monitor> Find(uint32_t id);

 private:
  explicit Connection(xcb_connection_t* c) : c_(c) {}
  void Probe();

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  int screen_width_ = 0;
  int screen_height_ = 0;
  int root_depth_ = 0;
  bool randr_ = false;
  bool monitors_supported_ = false;
  bool shm_ = false;
  bool xfixes_ = false;
  bool damage_ = false;
};

}  // namespace trd::platform::screen::x11
