#pragma once

// What the capture benchmarks share: moving screen content, CPU clocks of
// threads and processes, and medians.

#include <dirent.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace trd::bench {

inline double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// User and system time of a process, all its threads, in seconds.
inline double ProcessCpuSeconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  char buffer[1024];
  const size_t n = std::fread(buffer, 1, sizeof(buffer) - 1, f);
  std::fclose(f);
  buffer[n] = 0;
  // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
  const char* p = std::strrchr(buffer, ')');
  if (!p) return 0;
  unsigned long utime = 0, stime = 0;
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Time on the processor of every thread a process has now, in seconds, to
// the nanosecond (the scheduler's own count).
inline double ProcessRunSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  if (DIR* dir = opendir(tasks.c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      FILE* f = std::fopen((tasks + "/" + entry->d_name + "/schedstat").c_str(), "r");
      if (!f) continue;
      unsigned long long ns = 0;
      if (std::fscanf(f, "%llu", &ns) == 1) total += static_cast<double>(ns) / 1e9;
      std::fclose(f);
    }
    closedir(dir);
  }
  return total;
}

inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i =
      std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// A screen of small text-like blocks, scrolled one step at a time: every
// step changes the whole picture, as scrolling a page does.
class Scroller {
 public:
  Scroller(const std::string& display, int width, int height) : width_(width), height_(height) {
    c_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    gc_ = xcb_generate_id(c_);
    uint32_t no_exposures = 0;
    xcb_create_gc(c_, gc_, root_, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
    Fill(0, height_);
  }
  ~Scroller() { xcb_disconnect(c_); }
  void Step() {
    xcb_copy_area(c_, root_, root_, gc_, 0, kStep, 0, 0, static_cast<uint16_t>(width_),
                  static_cast<uint16_t>(height_ - kStep));
    Fill(height_ - kStep, height_);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  static constexpr int kStep = 12;
  void Fill(int from, int to) {
    std::vector<uint32_t> rows(static_cast<size_t>(width_) * kStep);
    for (int y0 = from; y0 < to; y0 += kStep) {
      const int h = std::min(kStep, to - y0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < width_; ++x) {
          seed_ = seed_ * 1103515245u + 12345u;
          const bool ink =
              ((x / 7 + line_) % 5 != 0) && ((seed_ >> 16) % 3 == 0) && (y % kStep) < 9;
          rows[static_cast<size_t>(y) * width_ + x] = ink ? 0x202020 : 0xf4f4f0 - ((x * 3) & 0x0f);
        }
      ++line_;
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, gc_, static_cast<uint16_t>(width_),
                    static_cast<uint16_t>(h), 0, static_cast<int16_t>(y0), 0, 24,
                    static_cast<uint32_t>(width_ * h * 4),
                    reinterpret_cast<const uint8_t*>(rows.data()));
    }
  }
  xcb_connection_t* c_;
  xcb_window_t root_;
  xcb_gcontext_t gc_;
  int width_, height_;
  uint32_t seed_ = 7;
  int line_ = 0;
};

}  // namespace trd::bench
