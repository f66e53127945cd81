#include "platform/encoder/h264_skip_frame.h"

#include <algorithm>

#include "ipc/h264.h"

namespace trd::platform::encoder {

namespace {

namespace H264 = ipc::H264;

// The payload of a NAL unit after its header byte, emulation prevention bytes
// taken out.
std::vector<uint8_t> Payload(const uint8_t* data, size_t size) {
  std::vector<uint8_t> out;
  out.reserve(size);
  int zeros = 0;
  for (size_t i = 1; i < size; ++i) {
    if (zeros >= 2 && data[i] == 3) {
      zeros = 0;
      continue;
    }
    zeros = data[i] == 0 ? zeros + 1 : 0;
    out.push_back(data[i]);
  }
  return out;
}

class BitReader {
 public:
  BitReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit BitReader(const std::vector<uint8_t>& bytes) : BitReader(bytes.data(), bytes.size()) {}

  uint32_t Bits(int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 1) | Bit();
    return v;
  }
  // Exp-Golomb codes.
  uint32_t Unsigned() {
    int leading = 0;
    while (Bit() == 0 && ok()) {
      if (++leading > 31) {
        failed_ = true;
        return 0;
      }
    }
    return static_cast<uint32_t>((uint64_t{1} << leading) - 1 + Bits(leading));
  }
  int32_t Signed() {
    const uint32_t k = Unsigned();
    return k % 2 != 0 ? static_cast<int32_t>((k + 1) / 2) : -static_cast<int32_t>(k / 2);
  }
  bool ok() const { return !failed_; }
  // Bits read so far.
  size_t position() const { return at_; }

 private:
  uint32_t Bit() {
    if (at_ >= size_ * 8) {
      failed_ = true;
      return 0;
    }
    const uint32_t bit = (data_[at_ / 8] >> (7 - at_ % 8)) & 1;
    ++at_;
    return bit;
  }

  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool failed_ = false;
};

class BitWriter {
 public:
  void Bits(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) Bit((value >> i) & 1);
  }
  void Unsigned(uint32_t value) {
    const uint64_t code = uint64_t{value} + 1;
    int length = 0;
    while ((code >> length) > 1) ++length;
    Bits(0, length);
    for (int i = length; i >= 0; --i) Bit(static_cast<uint32_t>((code >> i) & 1));
  }
  // The stop bit and the zeros up to the next byte.
  std::vector<uint8_t> Finish() {
    Bit(1);
    while (used_ != 0) Bit(0);
    return std::move(bytes_);
  }

 private:
  void Bit(uint32_t bit) {
    if (used_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(bit << (7 - used_));
    used_ = (used_ + 1) % 8;
  }

  std::vector<uint8_t> bytes_;
  int used_ = 0;
};

// Writes the `n` bits of `value` over those at bit `at` of `bytes`.
void SetBits(std::vector<uint8_t>& bytes, size_t at, uint32_t value, int n) {
  for (int i = 0; i < n; ++i, ++at) {
    const uint8_t mask = static_cast<uint8_t>(0x80 >> (at % 8));
    if (((value >> (n - 1 - i)) & 1) != 0) {
      bytes[at / 8] |= mask;
    } else {
      bytes[at / 8] &= static_cast<uint8_t>(~mask);
    }
  }
}

// A NAL unit of this header byte and payload, emulation prevention bytes put in.
std::vector<uint8_t> Unit(uint8_t header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> unit{header};
  unit.reserve(payload.size() + payload.size() / 64 + 2);
  int zeros = 0;
  for (uint8_t b : payload) {
    if (zeros >= 2 && b <= 3) {
      unit.push_back(3);
      zeros = 0;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    unit.push_back(b);
  }
  return unit;
}

void PutLength(std::vector<uint8_t>& out, size_t length) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(length >> shift));
}

}  // namespace

std::optional<SkipFrames> SkipFrames::For(const std::vector<uint8_t>& sps,
                                          const std::vector<uint8_t>& pps) {
  if (sps.empty() || pps.empty() || (sps[0] & H264::typeMask) != H264::sps ||
      (pps[0] & H264::typeMask) != H264::pps)
    return std::nullopt;
  SkipFrames f;
  const std::vector<uint8_t> s = Payload(sps.data(), sps.size());
  BitReader r(s);
  if (r.Bits(8) != 66) return std::nullopt;  // Baseline: no chroma format or scaling lists here
  r.Bits(16);                                // constraint flags and level
  r.Unsigned();                              // seq_parameter_set_id
  f.log2_max_frame_num_ = static_cast<int>(r.Unsigned()) + 4;
  f.poc_type_ = static_cast<int>(r.Unsigned());
  if (f.poc_type_ == 0) {
    f.log2_max_poc_lsb_ = static_cast<int>(r.Unsigned()) + 4;
  } else if (f.poc_type_ != 2) {
    return std::nullopt;
  }
  // A repeat takes the place of the reference before it: the encoder's frames must predict from
  // their last picture only.
  const uint32_t reference_frames = r.Unsigned();
  r.Bits(1);  // gaps_in_frame_num_value_allowed_flag
  const uint32_t width = r.Unsigned() + 1;
  const uint32_t height = r.Unsigned() + 1;
  const bool frames_only = r.Bits(1) != 0;
  if (!r.ok() || !frames_only || reference_frames != 1 || f.log2_max_frame_num_ > 16 ||
      f.log2_max_poc_lsb_ > 16 || width > 1024 || height > 1024)
    return std::nullopt;
  f.macroblocks_ = static_cast<int>(width * height);

  const std::vector<uint8_t> p = Payload(pps.data(), pps.size());
  BitReader q(p);
  f.pps_id_ = q.Unsigned();
  q.Unsigned();  // seq_parameter_set_id
  const bool cabac = q.Bits(1) != 0;
  f.bottom_field_poc_ = q.Bits(1) != 0;
  const uint32_t slice_groups = q.Unsigned() + 1;
  q.Unsigned();  // num_ref_idx_l0_default_active_minus1
  q.Unsigned();  // num_ref_idx_l1_default_active_minus1
  const bool weighted = q.Bits(1) != 0;
  q.Bits(2);   // weighted_bipred_idc
  q.Signed();  // pic_init_qp_minus26
  q.Signed();  // pic_init_qs_minus26
  q.Signed();  // chroma_qp_index_offset
  f.deblocking_control_ = q.Bits(1) != 0;
  q.Bits(1);  // constrained_intra_pred_flag
  f.redundant_pic_cnt_ = q.Bits(1) != 0;
  if (!q.ok() || cabac || slice_groups != 1 || weighted) return std::nullopt;
  return f;
}

bool SkipFrames::Renumber(std::vector<uint8_t>& frame) {
  followed_ = false;
  const uint32_t frame_mask = (1u << log2_max_frame_num_) - 1;
  const uint32_t poc_mask = (1u << log2_max_poc_lsb_) - 1;
  std::vector<uint8_t> renumbered;
  bool rewritten = false;
  size_t at = 0;
  while (at + 4 <= frame.size()) {
    const size_t length = (size_t{frame[at]} << 24) | (size_t{frame[at + 1]} << 16) |
                          (size_t{frame[at + 2]} << 8) | frame[at + 3];
    if (length == 0 || length > frame.size() - at - 4) return false;
    const uint8_t* unit = frame.data() + at + 4;
    at += 4 + length;
    const int type = unit[0] & H264::typeMask;
    if (type != H264::nonIdrSlice && type != H264::idrSlice) {
      PutLength(renumbered, length);
      renumbered.insert(renumbered.end(), unit, unit + length);
      continue;
    }
    // The encoder writes no picture that is no reference: a repeat after one would have to be
    // numbered after the reference before it, beside it.
    if ((unit[0] & 0x60) == 0) return false;
    std::vector<uint8_t> payload = Payload(unit, length);
    BitReader r(payload);
    r.Unsigned();  // first_mb_in_slice
    r.Unsigned();  // slice_type
    if (r.Unsigned() != pps_id_) return false;
    const size_t frame_num_at = r.position();
    uint32_t frame_num = r.Bits(log2_max_frame_num_);
    if (type == H264::idrSlice) r.Unsigned();  // idr_pic_id
    const size_t poc_at = r.position();
    uint32_t poc_lsb = poc_type_ == 0 ? r.Bits(log2_max_poc_lsb_) : 0;
    if (!r.ok()) return false;
    if (type == H264::idrSlice) repeats_ = 0;  // an IDR picture numbers from 0 again
    if (repeats_ != 0) {
      frame_num = (frame_num + repeats_) & frame_mask;
      poc_lsb = (poc_lsb + 2 * repeats_) & poc_mask;
      SetBits(payload, frame_num_at, frame_num, log2_max_frame_num_);
      if (poc_type_ == 0) SetBits(payload, poc_at, poc_lsb, log2_max_poc_lsb_);
      const std::vector<uint8_t> rewritten_unit = Unit(unit[0], payload);
      PutLength(renumbered, rewritten_unit.size());
      renumbered.insert(renumbered.end(), rewritten_unit.begin(), rewritten_unit.end());
      rewritten = true;
    } else {
      PutLength(renumbered, length);
      renumbered.insert(renumbered.end(), unit, unit + length);
    }
    frame_num_ = frame_num;
    poc_lsb_ = poc_lsb;
    followed_ = true;
  }
  if (at != frame.size()) {
    followed_ = false;
    return false;
  }
  if (rewritten) frame = std::move(renumbered);
  return true;
}

std::vector<uint8_t> SkipFrames::Next() {
  if (!followed_) return {};
  // A reference picture numbered after the last: the encoder's next frame is numbered after it.
  frame_num_ = (frame_num_ + 1) & ((1u << log2_max_frame_num_) - 1);
  poc_lsb_ = (poc_lsb_ + 2) & ((1u << log2_max_poc_lsb_) - 1);
  ++repeats_;
  BitWriter w;
  w.Unsigned(0);  // first_mb_in_slice
  w.Unsigned(5);  // slice_type: P, as every slice of the picture
  w.Unsigned(pps_id_);
  w.Bits(frame_num_, log2_max_frame_num_);
  if (poc_type_ == 0) {
    w.Bits(poc_lsb_, log2_max_poc_lsb_);
    if (bottom_field_poc_) w.Unsigned(0);  // delta_pic_order_cnt_bottom, se(0)
  }
  if (redundant_pic_cnt_) w.Unsigned(0);
  w.Bits(0, 1);                            // num_ref_idx_active_override_flag
  w.Bits(0, 1);                            // ref_pic_list_modification_flag_l0
  w.Bits(0, 1);                            // adaptive_ref_pic_marking_mode_flag: the sliding window
  w.Unsigned(0);                           // slice_qp_delta, se(0)
  if (deblocking_control_) w.Unsigned(1);  // disable_deblocking_filter_idc: nothing to filter
  w.Unsigned(static_cast<uint32_t>(macroblocks_));  // mb_skip_run: every macroblock
  // nal_ref_idc 2, a slice of a picture that is not an IDR picture.
  return Unit((2 << 5) | H264::nonIdrSlice, w.Finish());
}

}  // namespace trd::platform::encoder
