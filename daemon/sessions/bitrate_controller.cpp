#include "daemon/sessions/bitrate_controller.h"

#include <algorithm>
#include <cmath>

namespace trd::daemon::sessions {

namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

constexpr auto kRembWindow = 3s;
constexpr auto kBackOffEvery = 1s;
constexpr auto kCleanRun = 5s;
constexpr auto kQueueingRise = 200ms;
constexpr double kCleanLoss = 0.02;

uint32_t ClampBitrate(uint64_t value) {
  return static_cast<uint32_t>(
      std::clamp<uint64_t>(value, BitrateController::kMinBitrate, BitrateController::kMaxBitrate));
}

uint32_t ClampFrameRate(uint32_t value) { return std::clamp<uint32_t>(value, 1, 60); }

template <typename D>
bool Within(D a, D b, std::chrono::nanoseconds window) {
  const auto diff = a > b ? a - b : b - a;
  return diff <= window;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

}  // namespace

BitrateTuning BitrateTuning::Responsive() { return BitrateTuning{0.05, 500ms, 1s, false, 0.85}; }

const BitrateTuning& BitrateTunings::For(std::optional<EncoderKind> kind) const {
  if (kind == EncoderKind::Hardware) return Hardware;
  if (kind == EncoderKind::Software) return Software;
  return Unreported;
}

bool BitrateTunings::ReadRemb() const {
  return Hardware.RembShare.has_value() || Software.RembShare.has_value() ||
         Unreported.RembShare.has_value();
}

BitrateTunings BitrateTunings::Uniform(const BitrateTuning& tuning) {
  return BitrateTunings{tuning, tuning, tuning};
}

// ---- RTCP ----

std::vector<ReceiverReportBlock> RtcpReceiverReports::Parse(std::span<const uint8_t> packet,
                                                            uint32_t own_ssrc) {
  std::vector<ReceiverReportBlock> blocks;
  size_t offset = 0;
  while (packet.size() - offset >= 4) {
    const uint8_t* p = packet.data() + offset;
    const size_t left = packet.size() - offset;
    const size_t size = (size_t((p[2] << 8) | p[3]) + 1) * 4;
    if (size > left || (p[0] >> 6) != 2) break;
    const uint8_t type = p[1];
    if (type == 200 || type == 201) {
      const size_t first = type == 200 ? 28 : 8;
      const int count = p[0] & 0x1F;
      for (int i = 0; i < count; ++i) {
        const size_t at = first + size_t(i) * 24;
        if (at + 24 > size) break;
        const uint8_t* b = p + at;
        if (Be32(b) != own_ssrc) continue;
        blocks.push_back(ReceiverReportBlock{Be32(b), b[4] / 256.0, Be32(b + 16), Be32(b + 20)});
      }
    }
    offset += size;
  }
  return blocks;
}

uint32_t RtcpReceiverReports::NtpMiddle(std::chrono::system_clock::time_point time) {
  // 100 ns units since 1900-01-01 00:00 UTC.
  constexpr int64_t kUnixToNtpSeconds = 2'208'988'800;
  const int64_t unix_units =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
          time.time_since_epoch())
          .count();
  const uint64_t u = uint64_t(unix_units + kUnixToNtpSeconds * 10'000'000);
  const uint64_t seconds = u / 10'000'000;
  const uint64_t fraction = (u % 10'000'000) * 65536 / 10'000'000;
  return static_cast<uint32_t>((seconds << 16) | fraction);
}

std::optional<std::chrono::nanoseconds> RtcpReceiverReports::RoundTrip(
    const ReceiverReportBlock& block, std::chrono::system_clock::time_point now) {
  if (block.LastSenderReport == 0) return std::nullopt;
  const uint32_t d = NtpMiddle(now) - block.LastSenderReport - block.DelaySinceLastSenderReport;
  if (d > 0xA0000) return std::nullopt;
  return std::chrono::nanoseconds(int64_t(d) * 1'000'000'000 / 65536);
}

// ---- BitrateController ----

uint32_t BitrateController::FrameRateFor(uint32_t bitrate, uint32_t maximum) {
  if (bitrate <= 1'000'000) return std::min<uint32_t>(maximum, 10);
  if (bitrate <= 2'000'000) return std::min<uint32_t>(maximum, 15);
  return maximum;
}

BitrateController::BitrateController(uint32_t start_bitrate, uint32_t ceiling,
                                     uint32_t max_frame_rate, BitrateTunings tunings)
    : tunings_(std::move(tunings)),
      tuning_(tunings_.Unreported),
      ceiling_(ClampBitrate(ceiling)),
      max_frame_rate_(ClampFrameRate(max_frame_rate)),
      bitrate_(std::clamp<uint32_t>(start_bitrate, kMinBitrate, ceiling_)),
      frame_rate_(FrameRateFor(bitrate_, max_frame_rate_)) {}

uint32_t BitrateController::Ceiling() const {
  return remb_ceiling_.has_value() ? std::min(ceiling_, *remb_ceiling_) : ceiling_;
}

std::optional<VideoTarget> BitrateController::ChangedSince(VideoTarget before) const {
  const VideoTarget now = Target();
  if (now == before) return std::nullopt;
  return now;
}

bool BitrateController::SpacedFromLastChange(Instant now) const {
  return !last_change_.has_value() || now - *last_change_ >= tuning_.MinChangeSpacing;
}

void BitrateController::OnEncoder(std::optional<EncoderKind> kind) {
  tuning_ = tunings_.For(kind);
  if (!tuning_.RembShare.has_value()) {
    remb_ceiling_.reset();
    last_remb_.reset();
    pending_drop_.reset();
  }
}

std::optional<VideoTarget> BitrateController::SetCeilings(uint32_t bitrate_ceiling,
                                                          uint32_t max_frame_rate, Instant now) {
  const VideoTarget before = Target();
  ceiling_ = ClampBitrate(bitrate_ceiling);
  max_frame_rate_ = ClampFrameRate(max_frame_rate);
  frame_rate_ = std::min(max_frame_rate_, frame_rate_);
  // A lowered limit applies at once; a raised one is reached step by step.
  if (Ceiling() < bitrate_) {
    bitrate_ = Ceiling();
    last_change_ = now;
    frame_rate_ = FrameRateFor(bitrate_, max_frame_rate_);
  }
  return ChangedSince(before);
}

bool BitrateController::PendingDropWaits(Instant now) const {
  return pending_drop_.has_value() && Within(now, pending_drop_->second, kRembWindow);
}

void BitrateController::TakeRembDrop(Instant now) {
  if (!pending_drop_.has_value() || !tuning_.RembShare.has_value()) return;
  remb_ceiling_ = ClampBitrate(uint64_t(std::trunc(pending_drop_->first * *tuning_.RembShare)));
  if (bitrate_ > Ceiling()) {
    bitrate_ = Ceiling();
    last_change_ = now;
    frame_rate_ = FrameRateFor(bitrate_, max_frame_rate_);
  }
}

std::optional<VideoTarget> BitrateController::OnRemb(uint32_t estimate, Instant now) {
  if (!tuning_.RembShare.has_value()) return std::nullopt;
  const VideoTarget before = Target();
  const std::optional<uint32_t> previous = last_remb_;
  last_remb_ = estimate;
  const bool waits = PendingDropWaits(now);
  if (previous.has_value()) {
    const uint32_t p = *previous;
    if (estimate < 0.9 * p || (estimate < p && (remb_ceiling_.has_value() || waits))) {
      pending_drop_ = std::make_pair(estimate, now);
      if (congestion_seen_.has_value() && Within(now, *congestion_seen_, kRembWindow)) {
        TakeRembDrop(now);
      }
    } else if (estimate > p) {
      remb_ceiling_.reset();
      pending_drop_.reset();
    }
  }
  return ChangedSince(before);
}

bool BitrateController::Queueing(std::optional<std::chrono::nanoseconds> round_trip, Instant now) {
  if (!round_trip.has_value()) return false;
  const int64_t second = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  while (!round_trips_.empty() && round_trips_.front().first < second - 60) {
    round_trips_.pop_front();
  }
  if (!round_trips_.empty() && round_trips_.back().first == second) {
    round_trips_.back().second = std::min(round_trips_.back().second, *round_trip);
  } else {
    round_trips_.emplace_back(second, *round_trip);
  }
  auto smallest = round_trips_.front().second;
  for (const auto& [s, t] : round_trips_) smallest = std::min(smallest, t);
  return *round_trip >= smallest + kQueueingRise;
}

std::optional<VideoTarget> BitrateController::OnReport(
    double loss, std::optional<std::chrono::nanoseconds> round_trip, Instant now) {
  const VideoTarget before = Target();
  if (std::isnan(loss) || loss < 0) loss = 0;
  if (loss > 1) loss = 1;
  const bool queueing = Queueing(round_trip, now);
  if (queueing || loss >= tuning_.BackOffLoss) {
    clean_since_.reset();
    if (!congested_since_.has_value()) congested_since_ = now;
    if (now - *congested_since_ >= tuning_.CongestionLasts) {
      congestion_seen_ = now;
      if (PendingDropWaits(now)) TakeRembDrop(now);
      if (!last_back_off_.has_value() || now - *last_back_off_ >= kBackOffEvery) {
        congested_since_.reset();
        last_back_off_ = now;
        BackOff(loss, now);
      }
    }
  } else {
    congested_since_.reset();
    if (loss <= kCleanLoss) {
      if (!clean_since_.has_value()) clean_since_ = now;
      if (now - *clean_since_ >= kCleanRun) {
        clean_since_ = now;
        Increase(now);
      }
    } else {
      clean_since_.reset();
    }
  }
  return ChangedSince(before);
}

void BitrateController::BackOff(double loss, Instant now) {
  if (bitrate_ <= kMinBitrate || !SpacedFromLastChange(now)) return;
  double factor = 0.8;
  if (tuning_.BackOffToLoss) factor = std::clamp(1 - loss, 0.5, 0.8);
  // Nearest, halves to even (the default rounding mode).
  const double next = std::nearbyint(double(bitrate_) * factor);
  bitrate_ = std::max<uint32_t>(kMinBitrate, static_cast<uint32_t>(next));
  last_change_ = now;
  frame_rate_ = FrameRateFor(bitrate_, max_frame_rate_);
}

void BitrateController::Increase(Instant now) {
  if (bitrate_ < Ceiling() && SpacedFromLastChange(now)) {
    const uint64_t grown =
        std::max<uint64_t>(uint64_t(bitrate_) + 1, uint64_t(std::trunc(double(bitrate_) * 1.08)));
    bitrate_ = static_cast<uint32_t>(std::min<uint64_t>(grown, Ceiling()));
    last_change_ = now;
  }
  frame_rate_ = FrameRateFor(bitrate_, max_frame_rate_);
}

}  // namespace trd::daemon::sessions
