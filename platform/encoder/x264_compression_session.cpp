#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/encoder/compression_session.h"
#include "platform/encoder/h264_skip_frame.h"
#include "platform/encoder/rate_control.h"
#include "platform/encoder/x264_parameters.h"

namespace trd::platform::encoder {

namespace {

std::atomic<bool> hardware_available{false};
std::atomic<int> failing_encodes{0};

// Frames that may wait for the encoder thread; a submit beyond that is
// dropped, as a real encoder drops frames it can't keep up with.
constexpr size_t kMaxFramesInFlight = 4;

// The 16 x 16 macroblocks of a picture of `width` x `height`.
int Macroblocks(int width, int height) { return ((width + 15) / 16) * ((height + 15) / 16); }

class X264Session final : public CompressionSession {
 public:
  X264Session(int width, int height, bool hardware)
      : width_(width),
        height_(height),
        hardware_(hardware),
        rate_control_(Macroblocks(width, height), EncoderThreads(width, height)) {
    rate_control_.SetBitrate(bitrate_bps_);
    rate_control_.SetFrameRate(frame_rate_);
  }

  ~X264Session() override { Invalidate(); }

  int32_t SetProperty(Property key, const PropertyValue& value) override {
    std::lock_guard lock(mutex_);
    if (invalidated_) return kInvalidSession;
    switch (key) {
      case Property::kProfileLevel:
        if (value.type != PropertyValue::Type::kProfile) return kParameterError;
        if (value.profile == ProfileLevel::kMainAutoLevel) return kPropertyNotSupported;
        profile_ = value.profile;
        return Reconfigure();
      case Property::kRealTime:
        if (value.type != PropertyValue::Type::kBool) return kParameterError;
        return value.b ? kOk : kPropertyNotSupported;  // this encoder only runs in real time
      case Property::kAllowFrameReordering:
        if (value.type != PropertyValue::Type::kBool) return kParameterError;
        return value.b ? kPropertyNotSupported : kOk;  // never any B-frames
      case Property::kAverageBitRate:
        if (value.type != PropertyValue::Type::kInt || value.i <= 0) return kParameterError;
        bitrate_bps_ = value.i;
        return Rates();
      case Property::kDataRateLimits:
        if (value.type != PropertyValue::Type::kDataRate || value.rate.bytes <= 0 ||
            value.rate.seconds <= 0)
          return kParameterError;
        rate_limit_ = value.rate;
        return Rates();
      case Property::kExpectedFrameRate:
        if (value.type != PropertyValue::Type::kInt || value.i <= 0 || value.i > 1000)
          return kParameterError;
        frame_rate_ = static_cast<int>(value.i);
        Rates();
        return Reconfigure();
      case Property::kMaxKeyFrameInterval:
        if (value.type != PropertyValue::Type::kInt || value.i <= 0) return kParameterError;
        max_keyframe_interval_ = value.i;
        return Reconfigure();
      case Property::kMaxKeyFrameIntervalDuration:
        if (value.type != PropertyValue::Type::kDouble || value.d < 0) return kParameterError;
        // Only "no time limit" is offered: key frames come when asked for.
        return value.d == 0 ? kOk : kPropertyNotSupported;
    }
    return kPropertyNotSupported;
  }

  std::optional<bool> UsingHardwareAcceleratedVideoEncoder() const override { return hardware_; }

  int32_t PrepareToEncodeFrames() override {
    std::lock_guard lock(mutex_);
    if (invalidated_) return kInvalidSession;
    if (encoder_) return kOk;
    x264_param_t param;
    Fill(param);
    encoder_ = x264_encoder_open(&param);
    if (!encoder_) return kEncoderFailed;
    if (!ReadParameterSets()) return kEncoderFailed;
    worker_ = std::thread([this] { Run(); });
    return kOk;
  }

  int32_t EncodeFrame(const screen::PixelBufferRef& picture, int64_t presentation_value,
                      int32_t timescale, bool force_keyframe, OutputHandler handler) override {
    if (!picture || timescale <= 0) return kParameterError;
    {
      std::lock_guard lock(mutex_);
      if (invalidated_) return kInvalidSession;
      if (!encoder_) return kNotPrepared;
      if (queue_.size() < kMaxFramesInFlight) {
        queue_.push_back(
            {picture, presentation_value, timescale, force_keyframe, std::move(handler)});
        wake_.notify_all();
        return kOk;
      }
    }
    // Too far behind: this frame is dropped, which its handler hears at once.
    handler(kOk, kInfoFrameDropped, nullptr);
    return kOk;
  }

  void CompleteFrames() override {
    std::unique_lock lock(mutex_);
    drained_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

  void Invalidate() override {
    std::thread worker;
    {
      std::unique_lock lock(mutex_);
      if (invalidated_) return;
      drained_.wait(lock, [&] { return queue_.empty() && !busy_; });
      invalidated_ = true;
      worker = std::move(worker_);
    }
    wake_.notify_all();
    if (worker.joinable()) worker.join();
    if (encoder_) x264_encoder_close(encoder_);
    encoder_ = nullptr;
  }

 private:
  struct Pending {
    screen::PixelBufferRef picture;
    int64_t value;
    int32_t timescale;
    bool force_keyframe;
    OutputHandler handler;
  };

  void Fill(x264_param_t& p) const {
    FillX264Parameters({width_, height_, frame_rate_, max_keyframe_interval_}, p);
  }

  // The rates go to the rate control, which the next picture's quantiser follows.
  int32_t Rates() {
    std::lock_guard encode_lock(encode_mutex_);
    rate_control_.SetBitrate(bitrate_bps_);
    rate_control_.SetRateLimit(rate_limit_);
    rate_control_.SetFrameRate(frame_rate_);
    return kOk;
  }

  // Applies changed parameters to an open encoder without a new stream.
  int32_t Reconfigure() {
    if (!encoder_) return kOk;
    std::lock_guard encode_lock(encode_mutex_);
    x264_param_t p;
    x264_encoder_parameters(encoder_, &p);
    x264_param_t wanted;
    Fill(wanted);
    p.i_fps_num = wanted.i_fps_num;
    p.i_fps_den = wanted.i_fps_den;
    p.i_keyint_max = wanted.i_keyint_max;
    return x264_encoder_reconfig(encoder_, &p) < 0 ? kPropertyNotSupported : kOk;
  }

  bool ReadParameterSets() {
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder_, &nals, &count) < 0) return false;
    parameter_sets_.clear();
    for (int i = 0; i < count; ++i) {
      if (nals[i].i_type != NAL_SPS && nals[i].i_type != NAL_PPS) continue;
      if (nals[i].i_payload <= 4) continue;
      parameter_sets_.emplace_back(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    }
    if (parameter_sets_.size() != 2) return false;
    skip_frames_ = SkipFrames::For(parameter_sets_[0], parameter_sets_[1]);
    return true;
  }

  void Run() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return invalidated_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Pending frame = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      std::vector<std::vector<uint8_t>> sets = parameter_sets_;
      lock.unlock();
      Encode(frame, std::move(sets));
      lock.lock();
      busy_ = false;
      if (queue_.empty()) drained_.notify_all();
    }
  }

  void Encode(Pending& frame, std::vector<std::vector<uint8_t>> sets) {
    const screen::PixelBuffer& buffer = *frame.picture;
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    const screen::PixelBuffer* source = &buffer;
    if (buffer.width() < width_ || buffer.height() < height_ || buffer.width() > width_ + 1 ||
        buffer.height() > height_ + 1) {
      Rescale(buffer);
      source = scaled_.get();
    }
    in.img.plane[0] = const_cast<uint8_t*>(source->luma());
    in.img.i_stride[0] = source->luma_stride();
    in.img.plane[1] = const_cast<uint8_t*>(source->chroma());
    in.img.i_stride[1] = source->chroma_stride();
    // Presentation times go in as microseconds.
    in.i_pts = frame.timescale == 1'000'000
                   ? frame.value
                   : static_cast<int64_t>(static_cast<long double>(frame.value) * 1'000'000 /
                                          frame.timescale);
    in.i_type = frame.force_keyframe || keyframe_owed_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // The same picture again (a still screen's repeat) is sent as a picture
    // that repeats the last one, at next to no cost, instead of spending a
    // whole encode on refining a picture the viewer already has.
    const bool repeat = !frame.force_keyframe && last_picture_.lock() == frame.picture;
    const double time = static_cast<double>(in.i_pts) / 1e6;
    if (repeat && skip_frames_) {
      if (std::vector<uint8_t> unit = skip_frames_->Next(); !unit.empty()) {
        EncodedSample sample;
        const auto length = static_cast<uint32_t>(unit.size());
        sample.data.resize(4 + unit.size());
        for (int i = 0; i < 4; ++i) sample.data[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
        std::copy(unit.begin(), unit.end(), sample.data.begin() + 4);
        {
          std::lock_guard lock(encode_mutex_);
          rate_control_.Sent(time, sample.data.size());
        }
        Deliver(frame, std::move(sample), std::move(sets));
        return;
      }
    }
    // Where the picture tells what changed since the one encoded last, the rest of its
    // macroblocks are marked as unchanged, which libx264 then skips without analysing them.
    int coded = Macroblocks(width_, height_);
    if (source == &buffer && in.i_type != X264_TYPE_IDR) {
      if (auto changed = buffer.changes().ChangedSince(last_series_, last_version_)) {
        in.prop.mb_info = UnchangedMacroblocks(*changed, &coded);
      }
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    int bytes;
    {
      std::lock_guard lock(encode_mutex_);
      // The rate control gives the picture's quantiser, or holds it back where the data-rate
      // limit has no room for it yet: then it is dropped, and a key frame it was is still owed.
      const std::optional<int> qp = rate_control_.Plan(time, coded, in.i_type == X264_TYPE_IDR);
      if (!qp) {
        keyframe_owed_ = keyframe_owed_ || in.i_type == X264_TYPE_IDR;
        frame.handler(kOk, kInfoFrameDropped, nullptr);
        return;
      }
      in.i_qpplus1 = *qp + 1;
      bytes = failing_encodes.load() > 0 && failing_encodes-- > 0
                  ? -1
                  : x264_encoder_encode(encoder_, &nals, &count, &in, &out);
      if (bytes >= 0) rate_control_.Encoded(static_cast<size_t>(bytes));
    }
    // What was last encoded is known only once the encode worked: after a failure the same
    // picture again is encoded, not repeated, and tells its changes against an older one.
    last_picture_.reset();
    last_series_ = 0;
    if (bytes < 0) {
      frame.handler(kEncoderFailed, 0, nullptr);
      return;
    }
    if (bytes == 0 || count == 0) {
      frame.handler(kOk, kInfoFrameDropped, nullptr);
      return;
    }
    EncodedSample sample;
    // With length-prefixed output the payloads are contiguous.
    sample.data.assign(nals[0].p_payload, nals[0].p_payload + bytes);
    keyframe_owed_ = false;
    if (skip_frames_ && !skip_frames_->Renumber(sample.data)) {
      // A frame it can't read: every picture goes to x264 from now on, from a key frame, which
      // numbers the stream afresh after any repeats.
      skip_frames_.reset();
      keyframe_owed_ = true;
    }
    last_picture_ = frame.picture;
    last_series_ = buffer.changes().series;
    last_version_ = buffer.changes().version;
    Deliver(frame, std::move(sample), std::move(sets));
  }

  // libx264's macroblock flags for a picture that differs from the last one encoded only in
  // `changed` (in picture pixels), in a buffer the session keeps until libx264 is done with it;
  // `coded` is how many of them are not marked unchanged.
  uint8_t* UnchangedMacroblocks(const std::vector<screen::Area>& changed, int* coded) {
    const int columns = (width_ + 15) / 16, rows = (height_ + 15) / 16;
    std::vector<uint8_t>& flags = macroblock_flags_[next_flags_];
    next_flags_ = (next_flags_ + 1) % macroblock_flags_.size();
    flags.assign(static_cast<size_t>(columns) * rows, X264_MBINFO_CONSTANT);
    for (const screen::Area& a : changed) {
      if (a.empty()) continue;
      const int x0 = std::clamp(a.x / 16, 0, columns),
                x1 = std::clamp((a.x + a.width + 15) / 16, 0, columns);
      const int y0 = std::clamp(a.y / 16, 0, rows),
                y1 = std::clamp((a.y + a.height + 15) / 16, 0, rows);
      for (int y = y0; y < y1; ++y)
        std::fill_n(flags.begin() + static_cast<ptrdiff_t>(y) * columns + x0, x1 - x0, 0);
    }
    *coded = static_cast<int>(std::count(flags.begin(), flags.end(), 0));
    return flags.data();
  }

  static void Deliver(Pending& frame, EncodedSample sample,
                      std::vector<std::vector<uint8_t>> sets) {
    sample.nal_length_size = 4;
    sample.parameter_sets = std::move(sets);
    sample.presentation_value = frame.value;
    sample.timescale = frame.timescale;
    frame.handler(kOk, 0, &sample);
  }

  // Nearest-neighbour scaling into the session's size, for pictures that
  // differ by more than the rounding to even sides.
  void Rescale(const screen::PixelBuffer& from) {
    if (!scaled_) scaled_ = std::make_unique<screen::PixelBuffer>(width_, height_);
    screen::PixelBuffer& to = *scaled_;
    for (int y = 0; y < height_; ++y) {
      const int sy = static_cast<int>(static_cast<int64_t>(y) * from.height() / height_);
      for (int x = 0; x < width_; ++x) {
        const int sx = static_cast<int>(static_cast<int64_t>(x) * from.width() / width_);
        to.luma()[y * to.luma_stride() + x] = from.luma()[sy * from.luma_stride() + sx];
      }
    }
    for (int y = 0; y < to.chroma_height(); ++y) {
      const int sy = std::min(
          from.chroma_height() - 1,
          static_cast<int>(static_cast<int64_t>(y) * from.chroma_height() / to.chroma_height()));
      for (int x = 0; x < (width_ + 1) / 2; ++x) {
        const int sx = static_cast<int>(static_cast<int64_t>(x) * ((from.width() + 1) / 2) /
                                        ((width_ + 1) / 2));
        to.chroma()[y * to.chroma_stride() + 2 * x] =
            from.chroma()[sy * from.chroma_stride() + 2 * sx];
        to.chroma()[y * to.chroma_stride() + 2 * x + 1] =
            from.chroma()[sy * from.chroma_stride() + 2 * sx + 1];
      }
    }
  }

  const int width_;
  const int height_;
  const bool hardware_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable drained_;
  std::deque<Pending> queue_;
  bool busy_ = false;
  bool invalidated_ = false;
  std::thread worker_;
  std::mutex encode_mutex_;  // x264_encoder_encode against reconfiguration
  x264_t* encoder_ = nullptr;
  std::vector<std::vector<uint8_t>> parameter_sets_;
  std::unique_ptr<screen::PixelBuffer> scaled_;
  // The last picture encoded, while anyone still holds it: held, it can't have
  // been refilled, so the same buffer again is the same picture. Its series and
  // version tell later pictures' changes since it.
  std::weak_ptr<const screen::PixelBuffer> last_picture_;
  uint64_t last_series_ = 0;
  uint64_t last_version_ = 0;
  // libx264 reads a picture's macroblock flags while it encodes it; it is done with them when its
  // encode returns. A few are kept, so a buffer is never refilled while one of its frames runs.
  std::array<std::vector<uint8_t>, 3> macroblock_flags_;
  size_t next_flags_ = 0;
  // The next frame libx264 writes is a key frame.
  bool keyframe_owed_ = false;
  // Numbered after x264's last frame; none where the stream's parameter sets
  // or a frame can't be read.
  std::optional<SkipFrames> skip_frames_;
  // Each picture's quantiser (under `encode_mutex_`).
  RateControl rate_control_;
  ProfileLevel profile_ = ProfileLevel::kConstrainedBaselineAutoLevel;
  int64_t bitrate_bps_ = 1'000'000;
  std::optional<DataRateLimit> rate_limit_;
  int frame_rate_ = 30;
  int64_t max_keyframe_interval_ = X264_KEYINT_MAX_INFINITE;
};

}  // namespace

std::string PropertyName(Property key) {
  switch (key) {
    case Property::kProfileLevel:
      return "ProfileLevel";
    case Property::kRealTime:
      return "RealTime";
    case Property::kAllowFrameReordering:
      return "AllowFrameReordering";
    case Property::kAverageBitRate:
      return "AverageBitRate";
    case Property::kDataRateLimits:
      return "DataRateLimits";
    case Property::kExpectedFrameRate:
      return "ExpectedFrameRate";
    case Property::kMaxKeyFrameInterval:
      return "MaxKeyFrameInterval";
    case Property::kMaxKeyFrameIntervalDuration:
      return "MaxKeyFrameIntervalDuration";
  }
  return "Unknown";
}

int32_t CompressionSession::Create(int width, int height, const Specification& specification,
                                   std::shared_ptr<CompressionSession>* session) {
  session->reset();
  if (width < 2 || height < 2 || width > 8192 || height > 8192) return kParameterError;
  bool hardware = false;
  if (specification.require_hardware) {
    if (!hardware::Available()) return kHardwareUnavailable;
    hardware = true;
  } else if (specification.enable_hardware && hardware::Available()) {
    hardware = true;
  }
  *session = std::make_shared<X264Session>(width, height, hardware);
  return kOk;
}

namespace hardware {
void SetAvailable(bool available) { hardware_available = available; }
bool Available() { return hardware_available; }
}  // namespace hardware

namespace testing {
void FailEncodes(int count) { failing_encodes = count; }
}  // namespace testing

}  // namespace trd::platform::encoder
