#pragma once

// A picture that repeats the last one exactly, without an encoder: one P slice
// whose macroblocks are all skipped, written from the stream's parameter sets.
// It is no reference picture, so the numbering of the encoder's reference
// pictures stays as it is and the encoder's next frame follows it unchanged; a
// decoder shows the last picture again.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace trd::platform::encoder {

class SkipFrames {
 public:
  // The writer for a stream of these parameter sets (NAL units without start
  // code or length), or none where they use what it does not write: any
  // profile but Baseline, CABAC, slice groups, field pictures, weighted
  // prediction or picture order counts of type 1.
  static std::optional<SkipFrames> For(const std::vector<uint8_t>& sps,
                                       const std::vector<uint8_t>& pps);

  // Takes the numbering from an encoded frame of the stream, in NAL units of
  // 4-byte big-endian lengths. Gives false, and keeps no numbering, for a
  // frame whose slices it cannot read.
  bool Follow(const uint8_t* data, size_t size);

  // The NAL unit (without start code or length) of a picture that repeats the
  // last frame followed; empty while none has been.
  std::vector<uint8_t> Next() const;

 private:
  SkipFrames() = default;

  int log2_max_frame_num_ = 4;
  int poc_type_ = 0;
  int log2_max_poc_lsb_ = 4;
  int macroblocks_ = 0;
  uint32_t pps_id_ = 0;
  bool bottom_field_poc_ = false;
  bool redundant_pic_cnt_ = false;
  bool deblocking_control_ = false;
  // From the last reference slice followed.
  bool followed_ = false;
  uint32_t frame_num_ = 0;
  uint32_t poc_lsb_ = 0;
};

}  // namespace trd::platform::encoder
