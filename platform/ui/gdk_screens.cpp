#include "platform/ui/gdk_screens.h"

#include <gdk/gdk.h>

#include "platform/ui/screen_coordinates.h"

namespace trd::platform::ui {

std::string GdkScreenSource::DockSettingPath() {
  return std::string(g_get_user_config_dir()) + "/com.qk.vrx.remote-desktop/dock.ini";
}

std::vector<Screen> GdkScreenSource::screens() const {
  std::vector<Screen> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return out;
  const ScreenCoordinates coordinates = ScreenCoordinates::Current();
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  auto add = [&](GdkMonitor* monitor) {
    GdkRectangle g, w;
    gdk_monitor_get_geometry(monitor, &g);
    gdk_monitor_get_workarea(monitor, &w);
    out.push_back(Screen{coordinates.FromX(XRect{g.x, g.y, g.width, g.height}),
                         coordinates.FromX(XRect{w.x, w.y, w.width, w.height})});
  };
  if (primary) add(primary);
  const int n = gdk_display_get_n_monitors(display);
  for (int i = 0; i < n; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    if (monitor != primary) add(monitor);
  }
  return out;
}

std::string GdkScreenSource::dockSide() const {
  GKeyFile* file = g_key_file_new();
  std::string side = kDefaultDockSide;
  if (g_key_file_load_from_file(file, DockSettingPath().c_str(), G_KEY_FILE_NONE, nullptr)) {
    if (gchar* value = g_key_file_get_string(file, "Dock", "orientation", nullptr)) {
      side = value;
      g_free(value);
    }
  }
  g_key_file_free(file);
  return side;
}

}  // namespace trd::platform::ui
