#include "platform/input/testing/x_event_recorder.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "ipc/utf.h"

namespace trd::platform::input::testing {
namespace {

std::string Utf8(uint32_t cp) {
  std::string s;
  ipc::AppendUtf8(s, cp);
  return s;
}

std::string TextOf(KeySym keysym) {
  if ((keysym & 0xFF000000) == 0x01000000) return Utf8(static_cast<uint32_t>(keysym & 0x00FFFFFF));
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    return Utf8(static_cast<uint32_t>(keysym));
  }
  return "";
}

}  // namespace

XEventRecorder::XEventRecorder(const std::string& display) {
  // A core-protocol client: it learns keyboard mapping changes from
  // MappingNotify and reads the whole mapping again.
  XkbIgnoreExtension(True);
  Display* dpy = XOpenDisplay(display.c_str());
  if (!dpy) return;
  display_ = dpy;
  int event = 0;
  int error = 0;
  if (!XQueryExtension(dpy, "XInputExtension", &xi_opcode_, &event, &error)) return;
  int major = 2;
  int minor = 0;
  if (XIQueryVersion(dpy, &major, &minor) != Success) return;
  const int screen = DefaultScreen(dpy);
  XSetWindowAttributes attributes{};
  attributes.event_mask = StructureNotifyMask;
  attributes.background_pixel = BlackPixel(dpy, screen);
  window_ = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, DisplayWidth(dpy, screen),
                          DisplayHeight(dpy, screen), 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWEventMask | CWBackPixel, &attributes);
  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XIEventMask mask{XIAllMasterDevices, sizeof mask_bits, mask_bits};
  XISetMask(mask_bits, XI_KeyPress);
  XISetMask(mask_bits, XI_KeyRelease);
  XISetMask(mask_bits, XI_ButtonPress);
  XISetMask(mask_bits, XI_ButtonRelease);
  XISetMask(mask_bits, XI_Motion);
  XISelectEvents(dpy, window_, &mask, 1);
  XMapRaised(dpy, window_);
  XEvent ev;
  do {
    XNextEvent(dpy, &ev);
  } while (ev.type != MapNotify);
  XSetInputFocus(dpy, window_, RevertToParent, CurrentTime);
  XSync(dpy, False);
  ok_ = true;
  thread_ = std::thread([this] { Run(); });
}

XEventRecorder::~XEventRecorder() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

void XEventRecorder::Run() {
  Display* dpy = static_cast<Display*>(display_);
  std::map<int, bool> xtest_devices;
  auto is_xtest = [&](int device) {
    auto it = xtest_devices.find(device);
    if (it != xtest_devices.end()) return it->second;
    int n = 0;
    bool xtest = false;
    if (XIDeviceInfo* info = XIQueryDevice(dpy, device, &n)) {
      xtest = n > 0 && std::strstr(info[0].name, "XTEST") != nullptr;
      XIFreeDeviceInfo(info);
    }
    xtest_devices[device] = xtest;
    return xtest;
  };
  while (!stop_) {
    if (paused_) {
      poll(nullptr, 0, 5);
      continue;
    }
    if (!XPending(dpy)) {
      pollfd pfd{ConnectionNumber(dpy), POLLIN, 0};
      poll(&pfd, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MappingNotify) {
      XRefreshKeyboardMapping(&ev.xmapping);
      continue;
    }
    if (ev.type != GenericEvent || ev.xcookie.extension != xi_opcode_ ||
        !XGetEventData(dpy, &ev.xcookie)) {
      continue;
    }
    const auto* de = static_cast<const XIDeviceEvent*>(ev.xcookie.data);
    RecordedEvent r;
    r.x = de->root_x;
    r.y = de->root_y;
    r.modifiers = static_cast<unsigned>(de->mods.effective);
    r.from_xtest = is_xtest(de->sourceid);
    bool keep = true;
    switch (ev.xcookie.evtype) {
      case XI_KeyPress:
      case XI_KeyRelease: {
        r.type = ev.xcookie.evtype == XI_KeyPress ? RecordedEvent::Type::kKeyPress
                                                  : RecordedEvent::Type::kKeyRelease;
        r.keycode = de->detail;
        XKeyEvent ke{};
        ke.type = KeyPress;
        ke.display = dpy;
        ke.window = window_;
        ke.keycode = static_cast<unsigned>(de->detail);
        ke.state = static_cast<unsigned>(de->mods.effective) |
                   (static_cast<unsigned>(de->group.effective) << 13);
        char buffer[16];
        KeySym keysym = NoSymbol;
        XLookupString(&ke, buffer, sizeof buffer, &keysym, nullptr);
        r.keysym = static_cast<uint32_t>(keysym);
        r.text = TextOf(keysym);
        break;
      }
      case XI_ButtonPress:
      case XI_ButtonRelease:
        r.type = ev.xcookie.evtype == XI_ButtonPress ? RecordedEvent::Type::kButtonPress
                                                     : RecordedEvent::Type::kButtonRelease;
        r.button = de->detail;
        break;
      case XI_Motion:
        r.type = RecordedEvent::Type::kMotion;
        break;
      default:
        keep = false;
    }
    XFreeEventData(dpy, &ev.xcookie);
    if (!keep) continue;
    std::lock_guard guard(mutex_);
    events_.push_back(r);
    changed_.notify_all();
  }
}

std::vector<RecordedEvent> XEventRecorder::WaitFor(size_t count,
                                                   std::vector<RecordedEvent::Type> types,
                                                   std::chrono::milliseconds timeout) {
  auto matching = [&] {
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (types.empty() || std::find(types.begin(), types.end(), e.type) != types.end())
        out.push_back(e);
    }
    return out;
  };
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return matching().size() >= count; });
  return matching();
}

std::vector<RecordedEvent> XEventRecorder::Events() {
  std::lock_guard guard(mutex_);
  return events_;
}

void XEventRecorder::Clear() {
  std::lock_guard guard(mutex_);
  events_.clear();
}

std::string XEventRecorder::TypedText() {
  std::lock_guard guard(mutex_);
  std::string text;
  for (const auto& e : events_) {
    if (e.type == RecordedEvent::Type::kKeyPress) text += e.text;
  }
  return text;
}

}  // namespace trd::platform::input::testing
