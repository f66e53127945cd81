// Capture, conversion and encoding per frame on a private X server, beside
// libx264 alone on the same pictures, so the cost of our own code shows.
//
// run: build/<tree>/bench/capture_bench [frames]    (a release tree with -DTRD_BENCH=ON)
//
// For 1280x720 and 1920x1080 it scrolls a textured screen, grabs it through
// MIT-SHM with the cursor drawn in, converts to NV12, and encodes it twice:
// through the agent's encoder (compression session on its own thread, Annex B
// conversion) and through libx264 called directly with the encoder's own parameters.
// It prints milliseconds per frame (median, 99th percentile) and the CPU one
// second of 30 fps video costs in each stage.

#include <sys/resource.h>
#include <time.h>

#include <cstdint>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capture/testing/capture_fakes.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "platform/encoder/x264_parameters.h"
#include "platform/screen/nv12_converter.h"
#include "platform/screen/testing/xvfb.h"
#include "platform/screen/x11_screen_capture.h"

namespace {

using namespace trd;
using Clock = std::chrono::steady_clock;

double CpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

struct Stage {
  std::string name;
  std::vector<double> ms;
  double cpu = 0;  // seconds of CPU over all frames
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i =
      std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

// A screen of small text-like blocks, scrolled one step before each grab.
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

// libx264 called directly, with the parameters the agent's software encoder gives it.
class PlainX264 {
 public:
  explicit PlainX264(const platform::encoder::X264Settings& settings) {
    x264_param_t p;
    platform::encoder::FillX264Parameters(settings, p);
    encoder_ = x264_encoder_open(&p);
  }
  ~PlainX264() { x264_encoder_close(encoder_); }
  void Encode(const platform::screen::PixelBuffer& b, int64_t pts) {
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = const_cast<uint8_t*>(b.luma());
    in.img.i_stride[0] = b.luma_stride();
    in.img.plane[1] = const_cast<uint8_t*>(b.chroma());
    in.img.i_stride[1] = b.chroma_stride();
    in.i_pts = pts;
    in.i_type = pts == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t* nals;
    int count;
    x264_encoder_encode(encoder_, &nals, &count, &in, &out);
  }

 private:
  x264_t* encoder_;
};

void Run(int width, int height, int frames) {
  auto server = platform::screen::testing::XvfbServer::Start(width, height);
  if (!server) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  Scroller scroller(server->display(), width, height);
  platform::screen::SystemError error;
  auto grabber = platform::screen::X11Grabber::Open(server->display(), &error);
  if (!grabber) {
    std::fprintf(stderr, "no grabber: %d\n", error.code);
    std::exit(1);
  }
  Stage capture{"capture (XShm, cursor, compare)", {}, 0}, convert{"convert to NV12", {}, 0};
  std::vector<std::shared_ptr<platform::screen::PixelBuffer>> pictures;
  std::vector<uint8_t> scratch;
  for (int i = 0; i < frames; ++i) {
    scroller.Step();
    const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = Clock::now();
    platform::screen::BgraImage image;
    if (auto e = grabber->Grab(&image)) {
      std::fprintf(stderr, "grab failed: %d\n", e->code);
      std::exit(1);
    }
    [[maybe_unused]] bool same = grabber->SameAsLast();
    auto t1 = Clock::now();
    const double cpu1 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto buffer = std::make_shared<platform::screen::PixelBuffer>(width, height);
    auto t2 = Clock::now();
    platform::screen::ConvertToNv12(image, *buffer, scratch);
    auto t3 = Clock::now();
    const double cpu3 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    capture.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    convert.ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
    capture.cpu += cpu1 - cpu0;
    convert.cpu += cpu3 - cpu1;
    pictures.push_back(std::move(buffer));
  }

  const uint32_t bitrate = width >= 1920 ? 8'000'000 : 4'000'000;
  Stage ours{"encode, agent's encoder", {}, 0}, plain{"encode, libx264 alone", {}, 0};
  {
    agent::capture::testing::TestLog log;
    auto encoder = agent::capture::VideoToolboxEncoder::Make(
        {width, height, bitrate, 30, agent::capture::EncoderKind::software}, log.log());
    std::mutex m;
    std::condition_variable cv;
    bool out = false;
    for (int i = 0; i < frames; ++i) {
      const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
      auto t0 = Clock::now();
      out = false;
      encoder->encode({pictures[i], static_cast<uint64_t>(i) * 33'333}, i == 0,
                      [&](agent::capture::EncodedAccessUnit) {
                        std::lock_guard lock(m);
                        out = true;
                        cv.notify_all();
                      });
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return out; });
      auto t1 = Clock::now();
      ours.cpu += CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0;
      ours.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    encoder->invalidate();
  }
  {
    // The properties the agent's encoder sets on its session.
    PlainX264 x264({width, height, bitrate, agent::capture::RateLimitFor(bitrate), 30,
                    std::numeric_limits<int32_t>::max()});
    for (int i = 0; i < frames; ++i) {
      const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      auto t0 = Clock::now();
      x264.Encode(*pictures[i], static_cast<int64_t>(i) * 33'333);
      auto t1 = Clock::now();
      plain.cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
      plain.ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  for (const Stage* s : {&capture, &convert, &ours, &plain}) {
    std::printf("%4dx%-4d  %-34s %8.2f %8.2f %10.3f\n", width, height, s->name.c_str(),
                Percentile(s->ms, 0.5), Percentile(s->ms, 0.99), s->cpu / frames * 30);
  }
  std::printf("%4dx%-4d  %-34s %8.2f %8s %10.3f\n", width, height, "our overhead over libx264",
              Percentile(ours.ms, 0.5) - Percentile(plain.ms, 0.5), "",
              (ours.cpu - plain.cpu) / frames * 30);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 90;
  std::printf("%-9s  %-34s %8s %8s %10s\n", "size", "stage (per frame)", "median", "p99",
              "CPU s/s");
  std::printf("%-9s  %-34s %8s %8s %10s\n", "", "", "ms", "ms", "at 30 fps");
  Run(1280, 720, frames);
  Run(1920, 1080, frames);
  return 0;
}
