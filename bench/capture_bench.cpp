// The capture stage, the NV12 conversion and H.264 encoding per frame on a
// private X server, beside libx264 alone on the same pictures, so the cost of
// our own code shows.
//
// run: build/<tree>/bench/capture_bench [frames]    (a release tree with -DTRD_BENCH=ON)
//
// For 1280x720, 1920x1080 and 2560x1440 (streamed at 1920x1080) it scrolls a
// textured screen and makes each frame as a stream does (damage notices,
// MIT-SHM grab, comparison, cursor, conversion of what changed), counting the
// X server's share of the copy too. Then it times the conversion alone on
// each instruction set the processor has, and encodes the pictures twice:
// through the agent's encoder (compression session on its own thread, Annex B
// conversion) and through libx264 called directly with the encoder's own
// parameters. It prints milliseconds per frame (median, 99th percentile) and
// the CPU one second of 30 fps video costs in each stage.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "agent/capture/testing/capture_fakes.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "bench/bench_util.h"
#include "platform/encoder/x264_parameters.h"
#include "platform/screen/nv12_converter.h"
#include "platform/screen/testing/simd_target.h"
#include "platform/screen/testing/xvfb.h"
#include "platform/screen/x11_screen_capture.h"

namespace {

using namespace trd;
using bench::CpuSeconds;
using bench::Percentile;
using Clock = std::chrono::steady_clock;

struct Stage {
  std::string name;
  std::vector<double> ms;
  double cpu = 0;  // seconds of CPU over all frames
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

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

void Print(int width, int height, const Stage& s, int frames) {
  std::printf("%4dx%-4d  %-44s %8.2f %8.2f %10.3f\n", width, height, s.name.c_str(),
              Percentile(s.ms, 0.5), Percentile(s.ms, 0.99), s.cpu / frames * 30);
}

void Run(int width, int height, int frames) {
  auto server = platform::screen::testing::XvfbServer::Start(width, height);
  if (!server) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  // Streams never exceed 1920 on their long side.
  const int out_width = width > 1920 ? 1920 : width;
  const int out_height = width > 1920 ? height * 1920 / width : height;
  bench::Scroller scroller(server->display(), width, height);
  platform::screen::SystemError error;
  auto maker = platform::screen::X11FrameMaker::Open(server->display(), &error);
  if (!maker) {
    std::fprintf(stderr, "no frame maker: %d\n", error.code);
    std::exit(1);
  }
  Stage capture{"capture and convert (ours)", {}, 0},
      server_share{"  of it the X server's copy", {}, 0};
  std::vector<std::shared_ptr<platform::screen::PixelBuffer>> pictures;
  for (int i = 0; i < frames; ++i) {
    scroller.Step();
    const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const double x0 = bench::ProcessRunSeconds(server->pid());
    auto t0 = Clock::now();
    std::shared_ptr<platform::screen::PixelBuffer> picture;
    if (auto e = maker->Next(out_width, out_height, &picture)) {
      std::fprintf(stderr, "grab failed: %d\n", e->code);
      std::exit(1);
    }
    auto t1 = Clock::now();
    const double x1 = bench::ProcessRunSeconds(server->pid());
    capture.cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0 + (x1 - x0);
    capture.ms.push_back(Ms(t1 - t0));
    server_share.cpu += x1 - x0;
    server_share.ms.push_back((x1 - x0) * 1000);
    // The encoders get a copy: the maker's pool has five buffers.
    auto copy = std::make_shared<platform::screen::PixelBuffer>(out_width, out_height);
    if (picture) {
      std::copy_n(picture->luma(),
                  static_cast<size_t>(picture->luma_stride()) * out_height +
                      static_cast<size_t>(picture->chroma_stride()) * picture->chroma_height(),
                  copy->luma());
    }
    pictures.push_back(std::move(copy));
  }
  Print(width, height, capture, frames);
  Print(width, height, server_share, frames);

  // The conversion alone, of the last picture, on each instruction set.
  const platform::screen::BgraImage image = maker->image();
  for (const auto& target : platform::screen::testing::SupportedSimdTargets()) {
    platform::screen::testing::UseSimdTarget(target.bits);
    Stage convert{std::string("convert to NV12") + (out_width != width ? ", scaled" : "") + " (" +
                      target.name + ")",
                  {},
                  0};
    platform::screen::PixelBuffer buffer(out_width, out_height);
    std::vector<uint8_t> scratch;
    for (int i = 0; i < frames; ++i) {
      const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      auto t0 = Clock::now();
      platform::screen::ConvertToNv12(image, buffer, scratch);
      convert.ms.push_back(Ms(Clock::now() - t0));
      convert.cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
    }
    Print(width, height, convert, frames);
  }
  platform::screen::testing::UseSimdTarget(0);

  const uint32_t bitrate = out_width >= 1920 ? 6'000'000 : 4'000'000;
  Stage ours{"encode, agent's encoder", {}, 0}, plain{"encode, libx264 alone", {}, 0};
  {
    agent::capture::testing::TestLog log;
    auto encoder = agent::capture::VideoToolboxEncoder::Make(
        {out_width, out_height, bitrate, 30, agent::capture::EncoderKind::software}, log.log());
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
      ours.ms.push_back(Ms(t1 - t0));
    }
    encoder->invalidate();
  }
  {
    // The properties the agent's encoder sets on its session.
    PlainX264 x264({out_width, out_height, 30, std::numeric_limits<int32_t>::max()});
    for (int i = 0; i < frames; ++i) {
      const double cpu0 = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      auto t0 = Clock::now();
      x264.Encode(*pictures[i], static_cast<int64_t>(i) * 33'333);
      auto t1 = Clock::now();
      plain.cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpu0;
      plain.ms.push_back(Ms(t1 - t0));
    }
  }
  Print(width, height, ours, frames);
  Print(width, height, plain, frames);
  std::printf("%4dx%-4d  %-44s %8.2f %8s %10.3f\n", width, height, "our overhead over libx264",
              Percentile(ours.ms, 0.5) - Percentile(plain.ms, 0.5), "",
              (ours.cpu - plain.cpu) / frames * 30);
}

}  // namespace

int main(int argc, char** argv) {
  const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 90;
  std::printf("%-9s  %-44s %8s %8s %10s\n", "size", "stage (per frame)", "median", "p99",
              "CPU s/s");
  std::printf("%-9s  %-44s %8s %8s %10s\n", "", "", "ms", "ms", "at 30 fps");
  Run(1280, 720, frames);
  Run(1920, 1080, frames);
  Run(2560, 1440, frames);
  return 0;
}
