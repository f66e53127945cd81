#include "platform/ui/input_filter.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <string>

#include "platform/ui/screen_coordinates.h"

namespace trd::platform::ui {

namespace {

struct FilterState {
  Divert divert;
  int opcode = 0;
  std::map<int, std::string> names;  // device id to name, until the hierarchy changes
};

std::string DeviceName(Display* display, FilterState& state, int id) {
  if (const auto it = state.names.find(id); it != state.names.end()) return it->second;
  std::string name;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(display, id, &n);
  if (info && n > 0 && info[0].name) name = info[0].name;
  if (info) XIFreeDeviceInfo(info);
  state.names.emplace(id, name);
  return name;
}

bool Held(const XIButtonState& buttons, int button) {
  return button < buttons.mask_len * 8 && XIMaskIsSet(buttons.mask, button);
}

bool IsWheel(int button) { return button >= 4 && button <= 7; }

SystemEventType Classify(Display* display, const XIDeviceEvent& e) {
  switch (e.evtype) {
    case XI_ButtonPress:
      if (IsWheel(e.detail)) return SystemEventType::scrollWheel;
      if (e.detail == 1) return SystemEventType::leftMouseDown;
      if (e.detail == 3) return SystemEventType::rightMouseDown;
      return SystemEventType::otherMouseDown;
    case XI_ButtonRelease:
      if (IsWheel(e.detail)) return SystemEventType::scrollWheel;
      if (e.detail == 1) return SystemEventType::leftMouseUp;
      if (e.detail == 3) return SystemEventType::rightMouseUp;
      return SystemEventType::otherMouseUp;
    case XI_Motion: {
      if (Held(e.buttons, 1)) return SystemEventType::leftMouseDragged;
      if (Held(e.buttons, 3)) return SystemEventType::rightMouseDragged;
      for (int b = 2; b < e.buttons.mask_len * 8; ++b) {
        if (b != 3 && !IsWheel(b) && Held(e.buttons, b)) return SystemEventType::otherMouseDragged;
      }
      return SystemEventType::mouseMoved;
    }
    case XI_KeyPress:
    case XI_KeyRelease: {
      const KeySym sym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(e.detail), 0, 0);
      if (IsModifierKey(sym)) return SystemEventType::flagsChanged;
      return e.evtype == XI_KeyPress ? SystemEventType::keyDown : SystemEventType::keyUp;
    }
    default:
      return SystemEventType::other;
  }
}

GdkFilterReturn Filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto& state = *static_cast<FilterState*>(data);
  XEvent* xevent = static_cast<XEvent*>(native);
  XGenericEventCookie& cookie = xevent->xcookie;
  if (cookie.type != GenericEvent || cookie.extension != state.opcode || !cookie.data) {
    return GDK_FILTER_CONTINUE;
  }
  if (cookie.evtype == XI_HierarchyChanged) {
    state.names.clear();
    return GDK_FILTER_CONTINUE;
  }
  switch (cookie.evtype) {
    case XI_ButtonPress:
    case XI_ButtonRelease:
    case XI_Motion:
    case XI_KeyPress:
    case XI_KeyRelease:
      break;
    default:
      return GDK_FILTER_CONTINUE;
  }
  const auto& e = *static_cast<const XIDeviceEvent*>(cookie.data);
  SystemEvent event;
  event.type = Classify(cookie.display, e);
  event.sourceDevice = DeviceName(cookie.display, state, e.sourceid);
  event.window = static_cast<uint32_t>(e.event);
  event.screenLocation = ScreenCoordinates::Current().FromX(e.root_x, e.root_y);
  return state.divert(event) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
}

SystemEventType TypeOf(const GdkEvent* event) {
  guint button = 0;
  switch (event->type) {
    case GDK_BUTTON_PRESS:
    case GDK_2BUTTON_PRESS:
    case GDK_3BUTTON_PRESS:
      gdk_event_get_button(event, &button);
      if (button == 1) return SystemEventType::leftMouseDown;
      if (button == 3) return SystemEventType::rightMouseDown;
      return SystemEventType::otherMouseDown;
    case GDK_BUTTON_RELEASE:
      gdk_event_get_button(event, &button);
      if (button == 1) return SystemEventType::leftMouseUp;
      if (button == 3) return SystemEventType::rightMouseUp;
      return SystemEventType::otherMouseUp;
    case GDK_MOTION_NOTIFY: {
      GdkModifierType mods{};
      gdk_event_get_state(event, &mods);
      if (mods & GDK_BUTTON1_MASK) return SystemEventType::leftMouseDragged;
      if (mods & GDK_BUTTON3_MASK) return SystemEventType::rightMouseDragged;
      if (mods & (GDK_BUTTON2_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK)) {
        return SystemEventType::otherMouseDragged;
      }
      return SystemEventType::mouseMoved;
    }
    case GDK_SCROLL:
      return SystemEventType::scrollWheel;
    case GDK_KEY_PRESS:
      return event->key.is_modifier ? SystemEventType::flagsChanged : SystemEventType::keyDown;
    case GDK_KEY_RELEASE:
      return event->key.is_modifier ? SystemEventType::flagsChanged : SystemEventType::keyUp;
    default:
      return SystemEventType::other;
  }
}

}  // namespace

void InstallInputFilter(Divert divert) {
  GdkDisplay* display = gdk_display_get_default();
  auto* state = new FilterState{std::move(divert), 0, {}};  // lives as long as the process
  int event = 0, error = 0;
  XQueryExtension(GDK_DISPLAY_XDISPLAY(display), "XInputExtension", &state->opcode, &event, &error);
  gdk_window_add_filter(nullptr, Filter, state);
}

std::optional<SystemEvent> CurrentSystemEvent() {
  std::unique_ptr<GdkEvent, decltype(&gdk_event_free)> event(gtk_get_current_event(),
                                                             gdk_event_free);
  if (!event) return std::nullopt;
  SystemEvent e;
  e.type = TypeOf(event.get());
  if (GdkDevice* source = gdk_event_get_source_device(event.get())) {
    if (const char* name = gdk_device_get_name(source)) e.sourceDevice = name;
  }
  if (GdkWindow* window = event->any.window) {
    if (GDK_IS_X11_WINDOW(window)) e.window = static_cast<uint32_t>(GDK_WINDOW_XID(window));
  }
  double x = 0, y = 0;
  if (gdk_event_get_root_coords(event.get(), &x, &y)) {
    e.screenLocation = ScreenCoordinates::Current().FromX(x, y);
  }
  return e;
}

}  // namespace trd::platform::ui
