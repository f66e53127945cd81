#include "daemon/sessions/test_h264_source.h"

#include <cstring>
#include <stdexcept>

extern "C" {
#include <x264.h>
}

namespace trd::daemon::sessions::testing {

struct TestH264Source::Impl {
  x264_t* encoder = nullptr;
  x264_picture_t picture{};
  int64_t pts = 0;
};

TestH264Source::TestH264Source(int width, int height, int frame_rate, int bitrate_kbps)
    : impl_(std::make_unique<Impl>()), width_(width), height_(height) {
  x264_param_t param;
  if (x264_param_default_preset(&param, "ultrafast", "zerolatency") < 0) {
    throw std::runtime_error("x264 preset");
  }
  param.i_width = width;
  param.i_height = height;
  param.i_csp = X264_CSP_I420;
  param.i_fps_num = frame_rate;
  param.i_fps_den = 1;
  param.i_threads = 1;
  param.b_sliced_threads = 0;
  param.i_slice_count = 1;
  param.b_annexb = 1;
  param.b_repeat_headers = 1;
  param.i_keyint_max = 10 * frame_rate;
  param.b_intra_refresh = 0;
  param.rc.i_rc_method = X264_RC_ABR;
  param.rc.i_bitrate = bitrate_kbps;
  param.rc.i_vbv_max_bitrate = bitrate_kbps;
  param.rc.i_vbv_buffer_size = bitrate_kbps / 2;
  param.i_log_level = X264_LOG_NONE;
  param.i_level_idc = uint64_t(width) * height <= 1280u * 720u ? 31 : 40;
  if (x264_param_apply_profile(&param, "baseline") < 0) throw std::runtime_error("x264 profile");
  impl_->encoder = x264_encoder_open(&param);
  if (impl_->encoder == nullptr) throw std::runtime_error("x264_encoder_open");
  if (x264_picture_alloc(&impl_->picture, X264_CSP_I420, width, height) < 0) {
    throw std::runtime_error("x264_picture_alloc");
  }
}

TestH264Source::~TestH264Source() {
  x264_picture_clean(&impl_->picture);
  if (impl_->encoder != nullptr) x264_encoder_close(impl_->encoder);
}

void TestH264Source::Draw(uint32_t counter) {
  auto& img = impl_->picture.img;
  uint8_t* y = img.plane[0];
  const int stride = img.i_stride[0];
  // Moving diagonal stripes, so that every frame carries real change.
  for (int row = 0; row < height_; ++row) {
    uint8_t* line = y + row * stride;
    for (int col = 0; col < width_; ++col) {
      line[col] = static_cast<uint8_t>(64 + ((col + row + int(counter) * 4) & 63));
    }
  }
  const int cell = width_ / 32;
  for (int bit = 0; bit < 16; ++bit) {
    const bool set = (counter >> bit) & 1;
    for (int row = 0; row < 2 * cell && row < height_; ++row) {
      const bool check_row = row >= cell;
      const uint8_t value = (set != check_row) ? 235 : 16;
      std::memset(y + row * stride + bit * cell, value, cell);
    }
  }
  for (int plane = 1; plane < 3; ++plane) {
    for (int row = 0; row < height_ / 2; ++row) {
      std::memset(img.plane[plane] + row * img.i_stride[plane], 128, width_ / 2);
    }
  }
}

std::vector<uint8_t> TestH264Source::Encode(uint32_t counter, bool keyframe) {
  Draw(counter);
  impl_->picture.i_type = keyframe ? X264_TYPE_IDR : X264_TYPE_AUTO;
  impl_->picture.i_pts = impl_->pts++;
  x264_nal_t* nals = nullptr;
  int count = 0;
  x264_picture_t out;
  const int size = x264_encoder_encode(impl_->encoder, &nals, &count, &impl_->picture, &out);
  if (size < 0) throw std::runtime_error("x264_encoder_encode");
  last_keyframe_ = out.b_keyframe != 0;
  if (size == 0) return {};
  // The payloads of one call are contiguous.
  return std::vector<uint8_t>(nals[0].p_payload, nals[0].p_payload + size);
}

}  // namespace trd::daemon::sessions::testing
