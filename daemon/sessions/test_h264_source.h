#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace trd::daemon::sessions::testing {

// An H.264 source for tests and benchmarks: draws a picture with a frame
// counter in it and encodes it with libx264 (Constrained Baseline, one slice
// per frame, Annex B with parameter sets before every keyframe).
//
// The counter band: 16 cells of width / 32 pixels across the top, white for a
// set bit (lowest bit first), and the same cells inverted just below.
class TestH264Source {
 public:
  TestH264Source(int width, int height, int frame_rate, int bitrate_kbps);
  ~TestH264Source();
  TestH264Source(const TestH264Source&) = delete;
  TestH264Source& operator=(const TestH264Source&) = delete;

  // Encodes the picture for `counter`; a keyframe when asked for (the first
  // frame is always one).
  std::vector<uint8_t> Encode(uint32_t counter, bool keyframe);
  bool LastWasKeyframe() const { return last_keyframe_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  void Draw(uint32_t counter);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int width_;
  int height_;
  bool last_keyframe_ = false;
};

}  // namespace trd::daemon::sessions::testing
