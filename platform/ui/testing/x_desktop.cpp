#include "platform/ui/testing/x_desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace trd::platform::ui::testing {

namespace {

Display* Xlib(void* d) { return static_cast<Display*>(d); }
xcb_connection_t* Xcb(void* c) { return static_cast<xcb_connection_t*>(c); }

}  // namespace

XDesktopLayout::XDesktopLayout(const std::string& display, const std::vector<XRect>& monitors) {
  Display* d = XOpenDisplay(display.c_str());
  display_ = d;
  if (!d) return;
  int major = 1, minor = 5;
  if (!XRRQueryVersion(d, &major, &minor)) return;
  const Window root = DefaultRootWindow(d);
  XRRScreenResources* resources = XRRGetScreenResources(d, root);
  for (size_t i = 0; i < monitors.size(); ++i) {
    const bool first = i == 0;
    XRRMonitorInfo* m = XRRAllocateMonitor(d, first && resources->noutput ? 1 : 0);
    const std::string name = "TRD-" + std::to_string(i);
    m->name = XInternAtom(d, name.c_str(), False);
    m->primary = first;
    m->automatic = False;
    m->x = monitors[i].x;
    m->y = monitors[i].y;
    m->width = monitors[i].width;
    m->height = monitors[i].height;
    m->mwidth = monitors[i].width * 254 / 960;  // 96 pixels an inch
    m->mheight = monitors[i].height * 254 / 960;
    if (first && resources->noutput) m->outputs[0] = resources->outputs[0];
    XRRSetMonitor(d, root, m);
    XRRFreeMonitors(m);
  }
  XRRFreeScreenResources(resources);
  XSync(d, False);
  ok_ = true;
}

XDesktopLayout::~XDesktopLayout() {
  if (display_) XCloseDisplay(Xlib(display_));
}

void XDesktopLayout::SetWorkArea(const XRect& area) {
  Display* d = Xlib(display_);
  const Window root = DefaultRootWindow(d);
  if (!check_) check_ = XCreateSimpleWindow(d, root, -1, -1, 1, 1, 0, 0, 0);
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const Atom supported = XInternAtom(d, "_NET_SUPPORTED", False);
  const Atom workarea = XInternAtom(d, "_NET_WORKAREA", False);
  const Atom desktop = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
  Window w = check_;
  XChangeProperty(d, check_, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
  XChangeProperty(d, root, check, XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&w), 1);
  Atom hints[] = {workarea, desktop};
  XChangeProperty(d, root, supported, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(hints), 2);
  long current = 0;
  XChangeProperty(d, root, desktop, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&current), 1);
  long values[] = {area.x, area.y, area.width, area.height};
  XChangeProperty(d, root, workarea, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(values), 4);
  XSync(d, False);
}

PersonDevices::PersonDevices(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  display_ = d;
  if (!d) return;
  int major = 2, minor = 2;
  if (XIQueryVersion(d, &major, &minor) != Success) return;
  char name[] = "person";
  XIAddMasterInfo add{XIAddMaster, name, True, True};
  XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&add), 1);
  XSync(d, False);
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(d, XIAllMasterDevices, &n);
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(info[i].name, "person pointer") == 0) pointer_ = info[i].deviceid;
  }
  XIFreeDeviceInfo(info);
  // This connection's core requests, XTEST's among them, now go through the
  // person's pair and so through its own XTEST devices.
  if (pointer_) XISetClientPointer(d, None, pointer_);
  XSync(d, False);
}

PersonDevices::~PersonDevices() {
  Display* d = Xlib(display_);
  if (!d) return;
  if (pointer_) {
    XIRemoveMasterInfo remove{XIRemoveMaster, pointer_, XIFloating, 0, 0};
    XIChangeHierarchy(d, reinterpret_cast<XIAnyHierarchyChangeInfo*>(&remove), 1);
    XSync(d, False);
  }
  XCloseDisplay(d);
}

void PersonDevices::MoveTo(int x, int y) {
  XTestFakeMotionEvent(Xlib(display_), -1, x, y, CurrentTime);
  XSync(Xlib(display_), False);
}

void PersonDevices::Button(int button, bool down) {
  XTestFakeButtonEvent(Xlib(display_), static_cast<unsigned>(button), down, CurrentTime);
  XSync(Xlib(display_), False);
}

void PersonDevices::Click(int x, int y) {
  MoveTo(x, y);
  Button(1, true);
  Button(1, false);
}

RawButtonWatch::RawButtonWatch(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  display_ = d;
  if (!d) return;
  int event = 0, error = 0;
  XQueryExtension(d, "XInputExtension", &opcode_, &event, &error);
  int major = 2, minor = 2;
  XIQueryVersion(d, &major, &minor);
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllDevices, sizeof bits, bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  XSync(d, False);
}

RawButtonWatch::~RawButtonWatch() {
  if (display_) XCloseDisplay(Xlib(display_));
}

bool RawButtonWatch::WaitForRelease(const std::string& device, std::chrono::milliseconds limit) {
  Display* d = Xlib(display_);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 50);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    XGenericEventCookie* cookie = &e.xcookie;
    if (cookie->type != GenericEvent || cookie->extension != opcode_) continue;
    if (!XGetEventData(d, cookie)) continue;
    const auto* raw = static_cast<XIRawEvent*>(cookie->data);
    std::string name;
    int n = 0;
    if (XIDeviceInfo* info = XIQueryDevice(d, raw->sourceid, &n)) {
      if (n > 0) name = info[0].name;
      XIFreeDeviceInfo(info);
    }
    XFreeEventData(d, cookie);
    if (name == device) return true;
  }
  return false;
}

std::optional<Screenshot> Screenshot::Grab(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::nullopt;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  Screenshot shot;
  shot.width_ = screen->width_in_pixels;
  shot.height_ = screen->height_in_pixels;
  shot.rgb_.resize(static_cast<size_t>(shot.width_) * shot.height_ * 3);
  // In bands, so each reply stays within the server's request size.
  const int band = 128;
  for (int y = 0; y < shot.height_; y += band) {
    const int rows = std::min(band, shot.height_ - y);
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, static_cast<int16_t>(y),
                      static_cast<uint16_t>(shot.width_), static_cast<uint16_t>(rows), ~0u),
        nullptr);
    if (!reply) {
      xcb_disconnect(c);
      return std::nullopt;
    }
    const uint8_t* p = xcb_get_image_data(reply);
    for (int i = 0; i < rows * shot.width_; ++i) {  // 32 bits a pixel, blue first
      uint8_t* out = &shot.rgb_[(static_cast<size_t>(y) * shot.width_ + i) * 3];
      out[0] = p[i * 4 + 2];
      out[1] = p[i * 4 + 1];
      out[2] = p[i * 4 + 0];
    }
    std::free(reply);
  }
  xcb_disconnect(c);
  return shot;
}

Screenshot::Rgb Screenshot::at(int x, int y) const {
  const uint8_t* p = &rgb_[(static_cast<size_t>(y) * width_ + x) * 3];
  return {p[0], p[1], p[2]};
}

bool Screenshot::SavePng(const std::string& path) const {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb_.data(), GDK_COLORSPACE_RGB, FALSE, 8, width_,
                                               height_, width_ * 3, nullptr, nullptr);
  const bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

std::optional<XRect> Screenshot::Bounds(Rgb color, int tolerance, XRect within) const {
  return Bounds(
      [&](Rgb p) {
        return std::abs(p.r - color.r) <= tolerance && std::abs(p.g - color.g) <= tolerance &&
               std::abs(p.b - color.b) <= tolerance;
      },
      within);
}

ClipboardPeer::ClipboardPeer(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  c_ = c;
  if (xcb_connection_has_error(c)) return;
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  window_ = xcb_generate_id(c);
  const uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK,
                    &events);
  xcb_flush(c);
  ok_ = true;
  thread_ = std::thread([this] { Serve(); });
}

ClipboardPeer::~ClipboardPeer() {
  if (thread_.joinable()) {
    {
      std::lock_guard g(lock_);
      stop_ = true;
    }
    // Wakes the event thread with an event to itself.
    xcb_client_message_event_t wake{};
    wake.response_type = XCB_CLIENT_MESSAGE;
    wake.format = 32;
    wake.window = window_;
    wake.type = XCB_ATOM_NONE;
    xcb_send_event(Xcb(c_), 0, window_, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&wake));
    xcb_flush(Xcb(c_));
    thread_.join();
  }
  xcb_disconnect(Xcb(c_));
}

uint32_t ClipboardPeer::Atom(const std::string& name) {
  xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
      Xcb(c_), xcb_intern_atom(Xcb(c_), 0, static_cast<uint16_t>(name.size()), name.c_str()),
      nullptr);
  const uint32_t atom = r ? r->atom : 0;
  std::free(r);
  return atom;
}

std::string ClipboardPeer::AtomName(uint32_t atom) {
  xcb_get_atom_name_reply_t* r =
      xcb_get_atom_name_reply(Xcb(c_), xcb_get_atom_name(Xcb(c_), atom), nullptr);
  if (!r) return {};
  std::string name(xcb_get_atom_name_name(r),
                   static_cast<size_t>(xcb_get_atom_name_name_length(r)));
  std::free(r);
  return name;
}

void ClipboardPeer::Own(std::map<std::string, std::string> targets) {
  {
    std::lock_guard g(lock_);
    offered_ = std::move(targets);
  }
  xcb_set_selection_owner(Xcb(c_), window_, Atom("CLIPBOARD"), XCB_CURRENT_TIME);
  xcb_flush(Xcb(c_));
}

std::optional<std::string> ClipboardPeer::Read(const std::string& target) {
  auto reply = std::make_shared<Reply>();
  {
    std::lock_guard g(lock_);
    pending_ = reply;
  }
  xcb_convert_selection(Xcb(c_), window_, Atom("CLIPBOARD"), Atom(target), Atom("TRD_PEER"),
                        XCB_CURRENT_TIME);
  xcb_flush(Xcb(c_));
  std::unique_lock g(lock_);
  replied_.wait_for(g, std::chrono::seconds(5), [&] { return reply->done; });
  return reply->bytes;
}

std::vector<std::string> ClipboardPeer::Targets() {
  std::vector<std::string> names;
  const auto bytes = Read("TARGETS");
  if (!bytes) return names;
  for (size_t i = 0; i + 4 <= bytes->size(); i += 4) {
    uint32_t atom;
    std::memcpy(&atom, bytes->data() + i, 4);
    names.push_back(AtomName(atom));
  }
  return names;
}

void ClipboardPeer::Serve() {
  xcb_connection_t* c = Xcb(c_);
  const uint32_t targetsAtom = Atom("TARGETS");
  const uint32_t utf8 = Atom("UTF8_STRING");
  for (;;) {
    xcb_generic_event_t* event = xcb_wait_for_event(c);
    if (!event) return;
    {
      std::lock_guard g(lock_);
      if (stop_) {
        std::free(event);
        return;
      }
    }
    const uint8_t type = event->response_type & 0x7f;
    if (type == XCB_SELECTION_REQUEST) {
      const auto* request = reinterpret_cast<xcb_selection_request_event_t*>(event);
      std::map<std::string, std::string> offered;
      {
        std::lock_guard g(lock_);
        offered = offered_;
      }
      uint32_t property = request->property ? request->property : request->target;
      const std::string target = AtomName(request->target);
      if (request->target == targetsAtom) {
        std::vector<uint32_t> atoms{targetsAtom};
        for (const auto& [name, bytes] : offered) atoms.push_back(Atom(name));
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, XCB_ATOM_ATOM,
                            32, static_cast<uint32_t>(atoms.size()), atoms.data());
      } else if (const auto it = offered.find(target); it != offered.end()) {
        const uint32_t kind = target == "UTF8_STRING" ? utf8 : request->target;
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, request->requestor, property, kind, 8,
                            static_cast<uint32_t>(it->second.size()), it->second.data());
      } else {
        property = XCB_ATOM_NONE;
      }
      xcb_selection_notify_event_t notify{};
      notify.response_type = XCB_SELECTION_NOTIFY;
      notify.time = request->time;
      notify.requestor = request->requestor;
      notify.selection = request->selection;
      notify.target = request->target;
      notify.property = property;
      xcb_send_event(c, 0, request->requestor, XCB_EVENT_MASK_NO_EVENT,
                     reinterpret_cast<const char*>(&notify));
      xcb_flush(c);
    } else if (type == XCB_SELECTION_NOTIFY) {
      const auto* notify = reinterpret_cast<xcb_selection_notify_event_t*>(event);
      std::optional<std::string> bytes;
      if (notify->property != XCB_ATOM_NONE) {
        xcb_get_property_reply_t* r =
            xcb_get_property_reply(c,
                                   xcb_get_property(c, 1, window_, notify->property,
                                                    XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4),
                                   nullptr);
        if (r) {
          bytes = std::string(static_cast<const char*>(xcb_get_property_value(r)),
                              static_cast<size_t>(xcb_get_property_value_length(r)));
          std::free(r);
        }
      }
      {
        std::lock_guard g(lock_);
        if (pending_) {
          pending_->bytes = std::move(bytes);
          pending_->done = true;
          pending_.reset();
        }
      }
      replied_.notify_all();
    }
    std::free(event);
  }
}

}  // namespace trd::platform::ui::testing
