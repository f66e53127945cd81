#pragma once

// The libx264 parameters of the software encoder: the one place they are chosen, used by the
// compression session and by the benchmark that measures the session against libx264 alone.

// x264.h uses the fixed-width integer types without including their header.
#include <cstdint>

#include <x264.h>

#include "platform/encoder/compression_session.h"

namespace trd::platform::encoder {

// What a session's properties set of libx264's own parameters (the rates go to the session's
// rate control, which gives libx264 each picture's quantiser).
struct X264Settings {
  int width = 0;
  int height = 0;
  int frame_rate = 30;
  int64_t max_keyframe_interval = X264_KEYINT_MAX_INFINITE;
};

// The most threads (and slices) one picture is encoded with.
constexpr int kMaxEncoderThreads = 2;

// The encoder threads for a picture of this size: each encodes one slice.
int EncoderThreads(int width, int height);

// Fills `p` with the encoder's parameters for `settings`.
void FillX264Parameters(const X264Settings& settings, x264_param_t& p);

}  // namespace trd::platform::encoder
