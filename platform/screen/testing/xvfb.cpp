#include "platform/screen/testing/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace trd::platform::screen::testing {

std::unique_ptr<XvfbServer> XvfbServer::Start(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_t pid = fork();
  if (pid < 0) return nullptr;
  if (pid == 0) {
    if (fds[1] == 3) {
      fcntl(3, F_SETFD, 0);
    } else {
      dup2(fds[1], 3);
    }
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return nullptr;
  }
  return std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
}

XvfbServer::~XvfbServer() {
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

XPainter::XPainter(const std::string& display) : display_(display) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) return;
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  // The server serves RandR 1.5 requests only to clients that asked for 1.5.
  std::free(xcb_randr_query_version_reply(c_, xcb_randr_query_version(c_, 1, 5), nullptr));
}

XPainter::~XPainter() {
  if (c_) xcb_disconnect(c_);
}

bool XPainter::ok() const { return c_ && !xcb_connection_has_error(c_); }

uint32_t XPainter::FillRect(int x, int y, int width, int height, uint32_t rgb) {
  uint32_t window = xcb_generate_id(c_);
  const uint32_t values[] = {rgb, 1};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window, root_, static_cast<int16_t>(x),
                    static_cast<int16_t>(y), static_cast<uint16_t>(width),
                    static_cast<uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c_, window);
  Sync();
  return window;
}

void XPainter::Recolor(uint32_t window, uint32_t rgb, bool sync) {
  xcb_change_window_attributes(c_, window, XCB_CW_BACK_PIXEL, &rgb);
  xcb_clear_area(c_, 0, window, 0, 0, 0, 0);
  if (sync) Sync();
}

void XPainter::Move(uint32_t window, int x, int y) {
  const uint32_t values[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(y)};
  xcb_configure_window(c_, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
  Sync();
}

void XPainter::Destroy(uint32_t window) {
  xcb_destroy_window(c_, window);
  Sync();
}

void XPainter::WarpPointer(int x, int y) {
  xcb_warp_pointer(c_, XCB_NONE, root_, 0, 0, 0, 0, static_cast<int16_t>(x),
                   static_cast<int16_t>(y));
  Sync();
}

void XPainter::SetSquareCursor(uint32_t window, int size) {
  const xcb_pixmap_t bits = xcb_generate_id(c_);
  xcb_create_pixmap(c_, 1, bits, root_, static_cast<uint16_t>(size), static_cast<uint16_t>(size));
  const xcb_gcontext_t gc = xcb_generate_id(c_);
  const uint32_t ones = 1;
  xcb_create_gc(c_, gc, bits, XCB_GC_FOREGROUND, &ones);
  const xcb_rectangle_t all{0, 0, static_cast<uint16_t>(size), static_cast<uint16_t>(size)};
  xcb_poly_fill_rectangle(c_, bits, gc, 1, &all);
  const xcb_cursor_t cursor = xcb_generate_id(c_);
  // The same pixmap as the shape and the mask: every pixel is drawn, in the foreground colour.
  xcb_create_cursor(c_, cursor, bits, bits, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0xffff, 0, 0);
  xcb_change_window_attributes(c_, window, XCB_CW_CURSOR, &cursor);
  xcb_free_cursor(c_, cursor);
  xcb_free_gc(c_, gc);
  xcb_free_pixmap(c_, bits);
  Sync();
}

void XPainter::TakePointerMoves(uint32_t window) {
  const uint32_t mask = XCB_EVENT_MASK_POINTER_MOTION;
  xcb_change_window_attributes(c_, window, XCB_CW_EVENT_MASK, &mask);
  Sync();
}

bool XPainter::Covered(int x, int y) {
  std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> reply(
      xcb_translate_coordinates_reply(
          c_,
          xcb_translate_coordinates(c_, root_, root_, static_cast<int16_t>(x),
                                    static_cast<int16_t>(y)),
          nullptr),
      &std::free);
  return reply && reply->child != XCB_NONE;
}

bool XPainter::SetPrimaryMonitor(const std::string& name, int x, int y, int width, int height) {
  // Through xrandr: it sizes the request the way the server expects.
  std::string geometry = std::to_string(width) + "/0x" + std::to_string(height) + "/0+" +
                         std::to_string(x) + "+" + std::to_string(y);
  return RunCommand("xrandr -d '" + display_ + "' --setmonitor '*" + name + "' " + geometry +
                    " none") == 0;
}

bool XPainter::DeleteMonitor(const std::string& name) {
  return RunCommand("xrandr -d '" + display_ + "' --delmonitor '" + name + "'") == 0;
}

void XPainter::Sync() {
  std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
}

int RunCommand(const std::string& command) {
  int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trd::platform::screen::testing
