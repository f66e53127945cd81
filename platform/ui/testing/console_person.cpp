// trd-console-person: plays the person at an X console for the local run's headless road.
//
//   trd-console-person DISPLAY clipboard-read        prints the CLIPBOARD's text (exit 1: none)
//   trd-console-person DISPLAY clipboard-own TEXT    owns the CLIPBOARD with TEXT; prints
//                                                    "owned" and serves it until stdin closes
//   trd-console-person DISPLAY stop                  waits for the indicator's pill, presses
//                                                    its Stop with the person's own pointer,
//                                                    and waits for the pill to go
//   trd-console-person DISPLAY look FILE             keeps what the screen shows in FILE (PNG)
//                                                    and prints its size, how many colours it
//                                                    has and how much of it is black
//
// The person's hand is a master pointer of its own ("person"), so the indicator sees a click
// that didn't come through the agent's core XTEST devices.
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>

#include "platform/ui/testing/x_desktop.h"

namespace {

using trd::platform::ui::XRect;
using trd::platform::ui::testing::ClipboardPeer;
using trd::platform::ui::testing::PersonDevices;
using trd::platform::ui::testing::RawButtonWatch;
using trd::platform::ui::testing::Screenshot;
using namespace std::chrono_literals;

constexpr Screenshot::Rgb kStopRed{255, 59, 48};

// The mapped override-redirect windows on the root: the pill is one (a popup, placed by the
// indicator itself); nothing else of a desktop without a window manager is.
std::vector<XRect> Popups(Display* d) {
  std::vector<XRect> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return found;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, children[i], &a)) continue;
    if (a.map_state == IsViewable && a.override_redirect && a.c_class == InputOutput &&
        a.width >= 60 && a.height >= 24) {
      found.push_back({a.x, a.y, a.width, a.height});
    }
  }
  if (children) XFree(children);
  return found;
}

// The pill and its Stop button on the screen (the red at the right of a popup); `shown` is
// false while there is none.
struct PillOnScreen {
  bool shown = false;
  XRect pill{};
  XRect stop{};
  friend bool operator==(const PillOnScreen&, const PillOnScreen&) = default;
};

PillOnScreen FindStop(Display* d, const std::string& display) {
  PillOnScreen found;
  auto shot = Screenshot::Grab(display);
  if (!shot) return found;
  for (const XRect& pill : Popups(d)) {
    const XRect right{pill.x + pill.width / 2, pill.y, pill.width / 2, pill.height};
    if (auto stop = shot->Bounds(kStopRed, 12, right)) found = {true, pill, *stop};
  }
  return found;
}

// Presses Stop once the pill is in place (the same in two looks in a row), and again while the
// pill stays: a click that comes before the indicator's toolkit knows the new pointer is lost.
int Stop(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) {
    std::fprintf(stderr, "No X display at %s.\n", display.c_str());
    return 1;
  }
  RawButtonWatch watch(display);
  PersonDevices person(display);
  if (!person.ok()) {
    std::fprintf(stderr, "The person's pointer couldn't be made on %s.\n", display.c_str());
    XCloseDisplay(d);
    return 1;
  }
  PillOnScreen last, pressed;
  auto next_press = std::chrono::steady_clock::now();
  const auto end = next_press + 60s;
  int rc = 1;
  while (std::chrono::steady_clock::now() < end) {
    const PillOnScreen now = FindStop(d, display);
    if (pressed.shown && !now.shown) {
      std::printf("pill at %dx%d+%d+%d\n", pressed.pill.width, pressed.pill.height, pressed.pill.x,
                  pressed.pill.y);
      rc = 0;
      break;
    }
    if (now.shown && now == last && std::chrono::steady_clock::now() >= next_press) {
      person.Click(now.stop.x + now.stop.width / 2, now.stop.y + now.stop.height / 2);
      if (!watch.WaitForRelease("person XTEST pointer")) {
        std::fprintf(stderr, "The person's click wasn't seen on %s.\n", display.c_str());
        break;
      }
      pressed = now;
      next_press = std::chrono::steady_clock::now() + 5s;
    }
    last = now;
    std::this_thread::sleep_for(100ms);
  }
  if (rc != 0) {
    std::fprintf(stderr, pressed.shown ? "The pill stayed after Stop was pressed.\n"
                                       : "No pill with a Stop button appeared.\n");
  }
  XCloseDisplay(d);
  return rc;
}

int Look(const std::string& display, const std::string& file) {
  auto shot = Screenshot::Grab(display);
  if (!shot) {
    std::fprintf(stderr, "No X display at %s.\n", display.c_str());
    return 1;
  }
  if (!shot->SavePng(file)) {
    std::fprintf(stderr, "The picture couldn't be written to %s.\n", file.c_str());
    return 1;
  }
  std::set<uint32_t> colours;
  long black = 0;
  for (int y = 0; y < shot->height(); ++y) {
    for (int x = 0; x < shot->width(); ++x) {
      const Screenshot::Rgb p = shot->at(x, y);
      colours.insert(uint32_t{p.r} << 16 | uint32_t{p.g} << 8 | p.b);
      if (p == Screenshot::Rgb{}) ++black;
    }
  }
  const long all = long{shot->width()} * shot->height();
  std::printf("%dx%d, %zu colours, %ld%% black\n", shot->width(), shot->height(), colours.size(),
              all > 0 ? black * 100 / all : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s DISPLAY clipboard-read | clipboard-own TEXT | stop | look FILE\n",
                 argv[0]);
    return 2;
  }
  const std::string display = argv[1];
  const std::string verb = argv[2];
  if (verb == "stop") return Stop(display);
  if (verb == "look" && argc > 3) return Look(display, argv[3]);
  ClipboardPeer clipboard(display);
  if (!clipboard.ok()) {
    std::fprintf(stderr, "No X display at %s.\n", display.c_str());
    return 1;
  }
  if (verb == "clipboard-read") {
    const auto text = clipboard.Read("UTF8_STRING");
    if (!text) return 1;
    std::fwrite(text->data(), 1, text->size(), stdout);
    return 0;
  }
  if (verb == "clipboard-own" && argc > 3) {
    clipboard.Own({{"UTF8_STRING", argv[3]}, {"TEXT", argv[3]}});
    std::printf("owned\n");
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  std::fprintf(stderr, "unknown verb %s\n", verb.c_str());
  return 2;
}
