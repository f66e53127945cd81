#pragma once

// Reads the screen's counter back from the browser's own screen: the pixels the browser has put
// on its X display, where a person at that browser would see them. A page's picture is found
// once (where its largest video or canvas shows the remote screen's top-left corner, at what
// scale), and from then on the counter band there is grabbed through shared memory about once a
// millisecond. Each new valid value is kept with the wall-clock time of the grab that first
// showed it whole (milliseconds since the epoch), so the time from the remote drawing to here
// is the whole road, the browser's compositing and its drawing to the display included, and
// the same for every page whatever it draws with.

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tools/harness/counter_band.h"

namespace trd::bench {

// Now on the wall clock, in milliseconds since the epoch: the clock of the counter's drawing.
inline double WallMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Where a page shows the remote screen's top-left corner on the browser's display, and how
// many display pixels a pixel of the remote screen takes across and down.
struct Placement {
  double x = 0, y = 0, scale_x = 1, scale_y = 1;
  int width = 0;  // the remote screen's width in its own pixels
};

// Evaluated in a page: the placement of its largest video or canvas (a picture that is to keep
// its shape, as a video's does, is centred in the element), or null when it has none. Coordinates
// are the display's: the window's place on it, the browser's own bars above the page, and the
// device pixel ratio.
inline constexpr const char* kPlacementScript = R"((() => {
  let best = null, area = 0;
  const sizeOf = (e) => (e instanceof HTMLVideoElement ? [e.videoWidth, e.videoHeight]
                                                      : [e.width, e.height]);
  for (const e of document.querySelectorAll('video, canvas')) {
    const [w, h] = sizeOf(e);
    if (w * h > area) { best = e; area = w * h; }
  }
  if (!best) return null;
  const [w, h] = sizeOf(best);
  const r = best.getBoundingClientRect();
  const s = getComputedStyle(best);
  const px = (v) => parseFloat(v) || 0;
  const left = px(s.borderLeftWidth) + px(s.paddingLeft);
  const top = px(s.borderTopWidth) + px(s.paddingTop);
  const boxW = r.width - left - px(s.borderRightWidth) - px(s.paddingRight);
  const boxH = r.height - top - px(s.borderBottomWidth) - px(s.paddingBottom);
  let sx = boxW / w, sy = boxH / h, ox = 0, oy = 0;
  if (s.objectFit === 'contain') {
    const k = Math.min(sx, sy);
    ox = (boxW - w * k) / 2;
    oy = (boxH - h * k) / 2;
    sx = sy = k;
  }
  const d = devicePixelRatio;
  return {
    x: (screenX + (outerWidth - innerWidth) + r.left + left + ox) * d,
    y: (screenY + (outerHeight - innerHeight) + r.top + top + oy) * d,
    sx: sx * d, sy: sy * d, width: w,
  };
})())";

class ScreenReader {
 public:
  explicit ScreenReader(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_) != 0) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    root_ = screen->root;
    screen_w_ = screen->width_in_pixels;
    screen_h_ = screen->height_in_pixels;
    const size_t bytes = static_cast<size_t>(screen_w_) * screen_h_ * 4;
    shm_id_ = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (shm_id_ < 0) return;
    pixels_ = static_cast<uint8_t*>(::shmat(shm_id_, nullptr, 0));
    seg_ = xcb_generate_id(c_);
    xcb_generic_error_t* error =
        xcb_request_check(c_, xcb_shm_attach_checked(c_, seg_, shm_id_, /*read_only=*/0));
    ::shmctl(shm_id_, IPC_RMID, nullptr);
    ok_ = error == nullptr && pixels_ != reinterpret_cast<uint8_t*>(-1);
    std::free(error);
  }
  ~ScreenReader() {
    Stop();
    if (ok_) xcb_shm_detach(c_, seg_);
    if (pixels_ != nullptr && pixels_ != reinterpret_cast<uint8_t*>(-1)) ::shmdt(pixels_);
    if (c_ != nullptr) xcb_disconnect(c_);
  }
  ScreenReader(const ScreenReader&) = delete;
  ScreenReader& operator=(const ScreenReader&) = delete;

  bool ok() const { return ok_; }

  // Starts reading the band at `where`, from nothing seen.
  bool Start(const Placement& where) {
    Stop();
    const int cell = where.width / 16 / 2;
    if (!ok_ || cell < 4) return false;
    where_ = where;
    cell_ = cell;
    x0_ = std::max(0, static_cast<int>(where.x));
    y0_ = std::max(0, static_cast<int>(where.y));
    w_ = std::min(screen_w_ - x0_, static_cast<int>(where.x + 16 * cell * where.scale_x) - x0_ + 2);
    h_ = std::min(screen_h_ - y0_, static_cast<int>(where.y + 2 * cell * where.scale_y) - y0_ + 2);
    if (w_ <= 0 || h_ <= 0) return false;
    {
      std::lock_guard lock(mutex_);
      seen_ = {};
    }
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

  struct Seen {
    std::vector<std::pair<uint32_t, double>> samples;
    int64_t grabs = 0, unreadable = 0;
  };
  // What was seen since the last call.
  Seen Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(seen_, {});
  }

 private:
  // The mean luma of a cell's middle ninth, in the remote screen's pixels mapped to the grab.
  double Luma(int bit, int row) const {
    const double n = std::max(1, cell_ / 3);
    const double sx0 = bit * cell_ + cell_ / 3, sy0 = row * cell_ + cell_ / 3;
    const int x_from = static_cast<int>(where_.x + sx0 * where_.scale_x) - x0_;
    const int x_to = static_cast<int>(where_.x + (sx0 + n) * where_.scale_x) - x0_;
    const int y_from = static_cast<int>(where_.y + sy0 * where_.scale_y) - y0_;
    const int y_to = static_cast<int>(where_.y + (sy0 + n) * where_.scale_y) - y0_;
    double sum = 0;
    int count = 0;
    for (int y = std::max(0, y_from); y < std::min(h_, std::max(y_to, y_from + 1)); ++y) {
      const uint8_t* row_px = pixels_ + static_cast<size_t>(y) * w_ * 4;
      for (int x = std::max(0, x_from); x < std::min(w_, std::max(x_to, x_from + 1)); ++x) {
        sum += (row_px[4 * x] + row_px[4 * x + 1] + row_px[4 * x + 2]) / 3.0;
        ++count;
      }
    }
    return count > 0 ? sum / count : 128;
  }

  // The value the grab shows, or -1 for a band that can't be read; the counter is drawn in
  // Gray code.
  int64_t Decode() const {
    return system_test::CounterValue([this](int bit, int row) { return Luma(bit, row); },
                                     /*gray=*/true);
  }

  void Run() {
    int64_t last = -1;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const double at = WallMs();
      xcb_shm_get_image_reply_t* reply = xcb_shm_get_image_reply(
          c_,
          xcb_shm_get_image(c_, root_, static_cast<int16_t>(x0_), static_cast<int16_t>(y0_),
                            static_cast<uint16_t>(w_), static_cast<uint16_t>(h_), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0),
          nullptr);
      if (reply != nullptr) {
        std::free(reply);
        const int64_t value = Decode();
        std::lock_guard lock(mutex_);
        ++seen_.grabs;
        if (value < 0) {
          ++seen_.unreadable;
        } else if (value != last) {
          seen_.samples.emplace_back(static_cast<uint32_t>(value), at);
          last = value;
        }
      }
      next += std::chrono::milliseconds(1);
      const auto now = std::chrono::steady_clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
  int screen_w_ = 0, screen_h_ = 0;
  int shm_id_ = -1;
  uint8_t* pixels_ = nullptr;
  xcb_shm_seg_t seg_ = 0;
  bool ok_ = false;

  Placement where_;
  int cell_ = 0, x0_ = 0, y0_ = 0, w_ = 0, h_ = 0;
  std::atomic<bool> stop_{true};
  std::thread thread_;
  std::mutex mutex_;
  Seen seen_;
};

}  // namespace trd::bench
