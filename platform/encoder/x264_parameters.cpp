#include "platform/encoder/x264_parameters.h"

#include "platform/encoder/rate_control.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace trd::platform::encoder {

int EncoderThreads(int width, int height) {
  // One thread up to 1280x720, two above: a whole screen's change then takes about 4 ms at 720p
  // and 5 ms at 1080p, and a picture where little changed is cheapest on one thread (the threads'
  // wake-ups cost a mostly unchanged 1080p picture about a tenth more with two, a quarter more
  // with four).
  constexpr int64_t kPixelsPerThread = 1280 * 720;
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
  // Whole-pixel motion only: the half-pixel planes libx264 would otherwise compute of every
  // picture, changed or not, cost about a third of a mostly unchanged picture's encode, and a
  // screen's content moves by whole pixels (smooth motion of natural pictures costs about 7 %
  // more bits for the same quality without them).
  p.analyse.i_subpel_refine = 0;
  // A constant quantiser per picture, which the session's rate control chooses from the
  // picture's damage (each picture's i_qpplus1): libx264's own average-rate control would analyse
  // a half-size copy and the variance of every macroblock of every picture, whatever changed,
  // and its quantiser's small moves would make it analyse every unchanged macroblock again.
  // libx264 keeps each picture's quantiser within the range of its constant quantisers (those of
  // P, I and B pictures, the last two set apart by factors): P pictures at the coarsest and the
  // factor of B pictures (this stream has none) at the finest make that range the rate
  // control's.
  p.rc.i_rc_method = X264_RC_CQP;
  p.rc.i_qp_constant = RateControl::kMaxQp;
  p.rc.f_pb_factor = std::exp2(static_cast<float>(RateControl::kMinQp - RateControl::kMaxQp) / 6);
  // Length-prefixed units, parameter sets only beside the stream.
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.b_aud = 0;
  x264_param_apply_profile(&p, "baseline");
}

}  // namespace trd::platform::encoder
