#pragma once

// Test support: a private Xvfb server and a few drawing helpers over xcb.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

struct xcb_connection_t;

namespace trd::platform::screen::testing {

// Starts `Xvfb -displayfd` on a free display number with one screen of the
// given size and ends it (SIGTERM, then SIGKILL) when destroyed.
class XvfbServer {
 public:
  static std::unique_ptr<XvfbServer> Start(int width, int height);
  ~XvfbServer();
  // ":<n>"
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  XvfbServer(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// Draws on an X display through a connection of its own.
class XPainter {
 public:
  explicit XPainter(const std::string& display);
  ~XPainter();
  bool ok() const;
  // An unmanaged window filled with one colour (0xRRGGBB); windows drawn
  // later lie above earlier ones. Returns its id.
  uint32_t FillRect(int x, int y, int width, int height, uint32_t rgb);
  // With `sync` false the change is only queued: changes queued and then sent by one Sync()
  // reach the server as one batch, which it carries out before it turns to another client.
  void Recolor(uint32_t window, uint32_t rgb, bool sync = true);
  void Move(uint32_t window, int x, int y);
  void Destroy(uint32_t window);
  void WarpPointer(int x, int y);
  // Over `window`, the cursor becomes a white `size` square hanging down and right from the
  // pointer.
  void SetSquareCursor(uint32_t window, int size);
  // `window` takes the pointer's moves, as an application's window does: they no longer reach
  // the root window.
  void TakePointerMoves(uint32_t window);
  // Whether a window is mapped over the root at (x, y).
  bool Covered(int x, int y);
  // Makes a RandR monitor the primary one covering the given rectangle.
  bool SetPrimaryMonitor(const std::string& name, int x, int y, int width, int height);
  bool DeleteMonitor(const std::string& name);
  // Waits until the server has handled everything sent so far.
  void Sync();

 private:
  std::string display_;
  xcb_connection_t* c_ = nullptr;
  uint32_t root_ = 0;
};

// Runs a command line through /bin/sh and gives its exit status.
int RunCommand(const std::string& command);

}  // namespace trd::platform::screen::testing
