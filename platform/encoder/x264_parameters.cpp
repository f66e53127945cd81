#include "platform/encoder/x264_parameters.h"

#include <algorithm>
#include <thread>

namespace trd::platform::encoder {

int EncoderThreads(int width, int height) {
  // One thread per quarter of a 1080p picture, rounded up: four at 1080p and
  // above, two at 720p, one at 480p; never more than the machine's cores.
  constexpr int64_t kPixelsPerThread = 1920 * 1080 / 4;
  const int64_t pixels = static_cast<int64_t>(width) * height;
  const int wanted = static_cast<int>(std::clamp<int64_t>(
      (pixels + kPixelsPerThread - 1) / kPixelsPerThread, 1, kMaxEncoderThreads));
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(1, cores > 0 ? std::min(wanted, cores) : wanted);
}

void FillX264Parameters(const X264Settings& settings, x264_param_t& p) {
  // "superfast" keeps one thread within a 30 fps frame budget at 1080p on screen
  // content; the slower presets cost about twice the time for little gain.
  x264_param_default_preset(&p, "superfast", "zerolatency");
  p.i_log_level = X264_LOG_ERROR;
  p.i_width = settings.width;
  p.i_height = settings.height;
  p.i_csp = X264_CSP_NV12;
  // Sliced threads split each picture into horizontal slices that are encoded
  // at the same time, so a large picture's encode takes a fraction of one
  // thread's time and no frame waits for another (frame threads would hold
  // frames back). A WebRTC receiver decodes only whole frames, so more slices
  // don't change what a lost packet does.
  p.i_threads = EncoderThreads(settings.width, settings.height);
  p.b_sliced_threads = p.i_threads > 1 ? 1 : 0;
  p.i_slice_count = p.i_threads;
  p.i_bframe = 0;
  p.i_keyint_max = settings.max_keyframe_interval >= X264_KEYINT_MAX_INFINITE
                       ? X264_KEYINT_MAX_INFINITE
                       : static_cast<int>(settings.max_keyframe_interval);
  p.i_scenecut_threshold = 0;
  p.b_intra_refresh = 0;
  p.i_fps_num = static_cast<uint32_t>(settings.frame_rate);
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 1'000'000;
  // Rate control by the expected frame rate: with timestamps it would hold
  // every frame back until the next one arrives.
  p.b_vfr_input = 0;
  // Pictures may tell which macroblocks did not change since the last one: libx264 then skips
  // them without analysing them.
  p.analyse.b_mb_info = 1;
  p.rc.i_rc_method = X264_RC_ABR;
  p.rc.i_bitrate = static_cast<int>(std::max<int64_t>(1, settings.bitrate_bps / 1000));
  if (settings.rate_limit) {
    const double kbit_per_second =
        settings.rate_limit->bytes * 8 / settings.rate_limit->seconds / 1000;
    p.rc.i_vbv_max_bitrate = static_cast<int>(std::max(1.0, kbit_per_second));
    p.rc.i_vbv_buffer_size = static_cast<int>(std::max(1.0, settings.rate_limit->bytes * 8 / 1000));
  }
  // Length-prefixed units, parameter sets only beside the stream.
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  x264_param_apply_profile(&p, "baseline");
}

}  // namespace trd::platform::encoder
