#pragma once

// A picture that repeats the last one exactly, without an encoder: one P slice whose macroblocks
// are all skipped, written from the stream's parameter sets. Each repeat is a reference picture
// numbered after the last one, so that no two pictures of the stream share a picture order count
// and no two pictures that are no reference follow each other (which order counts of type 2 do
// not allow); the encoder's later frames are numbered on after the repeats, in their slice
// headers. A repeat holds the very pixels of the picture before it, so the encoder's next frame,
// which predicts from its own last picture, predicts from the same pixels: the stream is written
// only where its pictures use one reference frame.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace trd::platform::encoder {

class SkipFrames {
 public:
  // The writer for a stream of these parameter sets (NAL units without start code or length), or
  // none where they use what it does not write: any profile but Baseline, CABAC, slice groups,
  // field pictures, weighted prediction, picture order counts of type 1, or more than one
  // reference frame.
  static std::optional<SkipFrames> For(const std::vector<uint8_t>& sps,
                                       const std::vector<uint8_t>& pps);

  // Takes an encoded frame of the stream, in NAL units of 4-byte big-endian lengths, and numbers
  // it after the repeats written since the last IDR picture (rewriting its slice headers, and the
  // lengths where that changes a unit's size). Gives false, and keeps no numbering, for a frame
  // whose slices it cannot read.
  bool Renumber(std::vector<uint8_t>& frame);

  // The NAL unit (without start code or length) of a picture that repeats the last frame taken;
  // empty while none has been. The frames taken after it are numbered after it.
  std::vector<uint8_t> Next();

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
  // The numbering of the last picture out, as the stream carries it.
  bool followed_ = false;
  uint32_t frame_num_ = 0;
  uint32_t poc_lsb_ = 0;
  // Repeats since the last IDR picture: what the encoder's frame numbers are moved on by.
  uint32_t repeats_ = 0;
};

}  // namespace trd::platform::encoder
