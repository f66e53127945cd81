// Test support for the desktop stand-ins on Xvfb: monitors and a work area
// held by a connection of the test's own (RandR monitors and a window
// manager's properties live only as long as the client that made them), the
// person at the machine as a master pointer and keyboard pair of their own,
// a watch on injected input, screenshots, and another program's CLIPBOARD.
#pragma once

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/screen_coordinates.h"

namespace trd::platform::ui::testing {

// RandR monitors: the first is the primary one and takes over the screen's
// output, so no other monitor is listed; and, optionally, the work area that
// a window manager would publish.
class XDesktopLayout {
 public:
  XDesktopLayout(const std::string& display, const std::vector<XRect>& monitors);
  ~XDesktopLayout();
  bool ok() const { return ok_; }
  // Publishes _NET_WORKAREA for the first desktop, as an EWMH window manager does.
  void SetWorkArea(const XRect& area);

 private:
  void* display_ = nullptr;
  unsigned long check_ = 0;
  bool ok_ = false;
};

// A second master pointer and keyboard pair, "person", whose own XTEST
// devices (not the core ones) play the person's hand.
class PersonDevices {
 public:
  explicit PersonDevices(const std::string& display);
  ~PersonDevices();
  bool ok() const { return pointer_ != 0; }
  void MoveTo(int x, int y);
  void Button(int button, bool down);
  void Click(int x, int y);

 private:
  void* display_ = nullptr;
  int pointer_ = 0;
};

// Raw button releases as the server processed them, by source device: once one
// is seen, every client has been sent the events that came before it.
class RawButtonWatch {
 public:
  explicit RawButtonWatch(const std::string& display);
  ~RawButtonWatch();
  // Waits for the next release from a device whose name is `device`.
  bool WaitForRelease(const std::string& device,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void* display_ = nullptr;
  int opcode_ = 0;
};

// The root window's pixels.
class Screenshot {
 public:
  struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
  };
  static std::optional<Screenshot> Grab(const std::string& display);
  int width() const { return width_; }
  int height() const { return height_; }
  Rgb at(int x, int y) const;
  bool SavePng(const std::string& path) const;
  // The smallest rectangle holding every pixel for which `match` holds within
  // `within`; none when no pixel does.
  template <class Match>
  std::optional<XRect> Bounds(Match match, XRect within) const {
    int x0 = INT32_MAX, y0 = INT32_MAX, x1 = -1, y1 = -1;
    for (int y = std::max(0, within.y); y < std::min(height_, within.y + within.height); ++y) {
      for (int x = std::max(0, within.x); x < std::min(width_, within.x + within.width); ++x) {
        if (!match(at(x, y))) continue;
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
    }
    if (x1 < 0) return std::nullopt;
    return XRect{x0, y0, x1 - x0 + 1, y1 - y0 + 1};
  }
  std::optional<XRect> Bounds(Rgb color, int tolerance, XRect within) const;
  XRect whole() const { return {0, 0, width_, height_}; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::vector<uint8_t> rgb_;
};

// Another program's side of the CLIPBOARD selection.
class ClipboardPeer {
 public:
  explicit ClipboardPeer(const std::string& display);
  ~ClipboardPeer();
  bool ok() const { return ok_; }
  // Takes the selection, offering each target with its bytes (TARGETS is
  // answered from the map); served on a thread of the peer's own.
  void Own(std::map<std::string, std::string> targets);
  // What the current owner answers for `target`; none when it refuses or
  // doesn't answer in time.
  std::optional<std::string> Read(const std::string& target);
  std::vector<std::string> Targets();

 private:
  void Serve();
  uint32_t Atom(const std::string& name);
  std::string AtomName(uint32_t atom);

  void* c_ = nullptr;
  uint32_t window_ = 0;
  bool ok_ = false;
  std::mutex lock_;
  std::map<std::string, std::string> offered_;
  std::thread thread_;
  bool stop_ = false;
  struct Reply {
    bool done = false;
    std::optional<std::string> bytes;
  };
  std::shared_ptr<Reply> pending_;
  std::condition_variable replied_;
};

}  // namespace trd::platform::ui::testing
