#include "platform/screen/x11_connection.h"

#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

namespace trd::platform::screen::x11 {

std::unique_ptr<Connection> Connection::Open(const std::string& name, SystemError* error) {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(name.empty() ? nullptr : name.c_str(), &screen_number);
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    *error = StreamError(kConnectionFailed);
    return nullptr;
  }
  auto connection = std::unique_ptr<Connection>(new Connection(c));
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    *error = StreamError(kConnectionFailed);
    return nullptr;
  }
  connection->root_ = it.data->root;
  connection->screen_width_ = it.data->width_in_pixels;
  connection->screen_height_ = it.data->height_in_pixels;
  connection->root_depth_ = it.data->root_depth;
  connection->Probe();
  return connection;
}

Connection::~Connection() { xcb_disconnect(c_); }

std::vector<Monitor> Connection::Monitors() {
  std::vector<Monitor> monitors;
  if (monitors_supported_) {
    Reply<xcb_randr_get_monitors_reply_t> reply(
        xcb_randr_get_monitors_reply(c_, xcb_randr_get_monitors(c_, root_, 1), nullptr));
    if (reply) {
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        const xcb_randr_monitor_info_t* m = it.data;
        if (m->width == 0 || m->height == 0) continue;
        monitors.push_back({m->name, m->x, m->y, m->width, m->height, m->primary != 0});
      }
      if (!monitors.empty()) return monitors;
    }
  }
  // Without monitors the whole screen is the one display; its size is read
  // anew because the server may have resized it.
  Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c_, xcb_get_geometry(c_, root_), nullptr));
  if (geometry) {
    screen_width_ = geometry->width;
    screen_height_ = geometry->height;
  }
  monitors.push_back({root_, 0, 0, screen_width_, screen_height_, true});
  return monitors;
}

uint32_t Connection::MainOf(const std::vector<Monitor>& monitors) {
  for (const Monitor& m : monitors)
    if (m.primary) return m.id;
  return monitors.empty() ? 0 : monitors.front().id;
}

std::optional<Monitor> Connection::Find(uint32_t id) {
  for (const Monitor& m : Monitors())
    if (m.id == id) return m;
  return std::nullopt;
}

void Connection::Probe() {
  // The extensions' versions are asked together: one round trip for all.
  xcb_prefetch_extension_data(c_, &xcb_randr_id);
  xcb_prefetch_extension_data(c_, &xcb_shm_id);
  xcb_prefetch_extension_data(c_, &xcb_xfixes_id);
  xcb_prefetch_extension_data(c_, &xcb_damage_id);
  auto present = [&](xcb_extension_t* id) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c_, id);
    return ext && ext->present;
  };
  const bool randr = present(&xcb_randr_id), shm = present(&xcb_shm_id),
             xfixes = present(&xcb_xfixes_id), damage = present(&xcb_damage_id);
  xcb_randr_query_version_cookie_t randr_cookie{};
  xcb_shm_query_version_cookie_t shm_cookie{};
  xcb_xfixes_query_version_cookie_t xfixes_cookie{};
  xcb_damage_query_version_cookie_t damage_cookie{};
  if (randr) randr_cookie = xcb_randr_query_version(c_, 1, 5);
  if (shm) shm_cookie = xcb_shm_query_version(c_);
  // Damage needs XFixes 2 (its regions) announced first.
  if (xfixes) xfixes_cookie = xcb_xfixes_query_version(c_, 4, 0);
  if (damage) damage_cookie = xcb_damage_query_version(c_, 1, 1);
  if (randr) {
    Reply<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c_, randr_cookie, nullptr));
    randr_ = v != nullptr;
    monitors_supported_ = v && (v->major_version > 1 || v->minor_version >= 5);
  }
  if (shm) {
    Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c_, shm_cookie, nullptr));
    // Segments are passed as file descriptors, which needs version 1.2.
    shm_ = v && (v->major_version > 1 || v->minor_version >= 2);
  }
  if (xfixes) {
    Reply<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c_, xfixes_cookie, nullptr));
    xfixes_ = v && v->major_version >= 1;
  }
  if (damage) {
    Reply<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c_, damage_cookie, nullptr));
    damage_ = v && v->major_version >= 1 && xfixes_;
  }
}

}  // namespace trd::platform::screen::x11
