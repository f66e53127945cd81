#include "daemon/sessions/video_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace trd::daemon::sessions {

namespace {

std::string Counted(int64_t n, const char* word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

// Nearest whole number, halves to even.
int64_t RoundEven(double value) { return static_cast<int64_t>(std::nearbyint(value)); }

double Milliseconds(std::chrono::nanoseconds d) { return d.count() / 1e6; }

}  // namespace

std::string VideoStatsSample::Format(const VideoStatsSample& s) {
  const double seconds = s.Elapsed.count() / 1e9;
  std::string period =
      seconds < 10 ? fmt::format("{:.1f} s", seconds) : fmt::format("{:.0f} s", seconds);
  if (s.Final) period = "the session's last " + period;
  std::string encoder;
  if (s.Encoder == EncoderKind::Hardware) encoder = ", hardware encoder";
  if (s.Encoder == EncoderKind::Software) encoder = ", software encoder";
  std::string rate;
  if (seconds < 1) {
    rate = fmt::format("sent {} KB", RoundEven(s.BytesSent / 1024.0));
  } else {
    rate = fmt::format("sent {} kbps at {:.1f} fps", RoundEven(s.BytesSent * 8 / seconds / 1000),
                       s.FramesSent / seconds);
  }
  std::string holds;
  if (s.HeldBack > 0 || s.AwaitingKeyframe > 0) {
    holds = fmt::format(" ({} held back for the console, {} waiting for a keyframe)", s.HeldBack,
                        s.AwaitingKeyframe);
  }
  std::string keyframes = "no keyframe";
  if (s.KeyframesSent > 0) {
    keyframes = fmt::format("{} of up to {} KB", Counted(s.KeyframesSent, "keyframe"),
                            RoundEven(s.LargestKeyframe / 1024.0));
  }
  std::string reports = "no receiver report";
  if (s.ReceiverReports > 0) {
    reports = fmt::format("{}, loss up to {:.1f}% (last {:.1f}%)",
                          Counted(s.ReceiverReports, "receiver report"),
                          s.HighestLoss.value_or(0) * 100, s.LastLoss.value_or(0) * 100);
    if (s.SmallestRoundTrip.has_value() && s.LargestRoundTrip.has_value()) {
      reports += fmt::format(", round trip {:.0f}-{:.0f} ms", Milliseconds(*s.SmallestRoundTrip),
                             Milliseconds(*s.LargestRoundTrip));
    } else {
      reports += ", no round trip";
    }
  }
  const std::string remb =
      s.LastRemb.has_value() ? fmt::format("REMB {} kbps", *s.LastRemb / 1000) : "no REMB";
  return fmt::format(
      "Video over {}: target {} kbps at {} fps{}; {}, {} of {} from the helper{}, {}, {} failed; "
      "the viewer asked for {}; {}; {}.",
      period, s.Target.BitrateBps / 1000, s.Target.FrameRate, encoder, rate, s.FramesSent,
      Counted(s.FramesFromHelper, "frame"), holds, keyframes, Counted(s.FailedSends, "send"),
      Counted(s.KeyframeRequests, "keyframe"), reports, remb);
}

VideoStats::VideoStats(Clock clock) : clock_(std::move(clock)), period_start_(clock_()) {}

void VideoStats::OnFrameFromHelper() {
  std::lock_guard lock(mutex_);
  counts_.FramesFromHelper++;
  activity_ = true;
}

void VideoStats::OnHeldBack() {
  std::lock_guard lock(mutex_);
  counts_.HeldBack++;
  activity_ = true;
}

void VideoStats::OnAwaitingKeyframe() {
  std::lock_guard lock(mutex_);
  counts_.AwaitingKeyframe++;
  activity_ = true;
}

void VideoStats::OnSent(int64_t size, bool keyframe) {
  std::lock_guard lock(mutex_);
  counts_.FramesSent++;
  counts_.BytesSent += size;
  if (keyframe) {
    counts_.KeyframesSent++;
    counts_.LargestKeyframe = std::max<int32_t>(
        counts_.LargestKeyframe, static_cast<int32_t>(std::min<int64_t>(size, INT32_MAX)));
  }
  activity_ = true;
}

void VideoStats::OnSendFailed() {
  std::lock_guard lock(mutex_);
  counts_.FailedSends++;
  activity_ = true;
}

void VideoStats::OnKeyframeRequested() {
  std::lock_guard lock(mutex_);
  counts_.KeyframeRequests++;
  activity_ = true;
}

void VideoStats::OnReport(double loss, std::optional<std::chrono::nanoseconds> round_trip) {
  if (std::isnan(loss)) loss = 0;
  loss = std::clamp(loss, 0.0, 1.0);
  std::lock_guard lock(mutex_);
  counts_.ReceiverReports++;
  counts_.LastLoss = loss;
  counts_.HighestLoss = std::max(counts_.HighestLoss.value_or(loss), loss);
  if (round_trip.has_value()) {
    counts_.SmallestRoundTrip =
        std::min(counts_.SmallestRoundTrip.value_or(*round_trip), *round_trip);
    counts_.LargestRoundTrip =
        std::max(counts_.LargestRoundTrip.value_or(*round_trip), *round_trip);
  }
  activity_ = true;
}

void VideoStats::OnRemb(uint32_t estimate) {
  std::lock_guard lock(mutex_);
  counts_.LastRemb = estimate;
  activity_ = true;
}

void VideoStats::OnEncoder(std::optional<EncoderKind> kind) {
  std::lock_guard lock(mutex_);
  counts_.Encoder = kind;
}

bool VideoStats::IsDue() const {
  std::lock_guard lock(mutex_);
  return clock_() - period_start_ >= kPeriod;
}

std::optional<VideoStatsSample> VideoStats::TakeIfDue(VideoTarget target) {
  std::lock_guard lock(mutex_);
  if (clock_() - period_start_ < kPeriod) return std::nullopt;
  return TakeLocked(target, false);
}

std::optional<VideoStatsSample> VideoStats::TakeRest(VideoTarget target) {
  std::lock_guard lock(mutex_);
  if (!activity_) return std::nullopt;
  return TakeLocked(target, true);
}

VideoStatsSample VideoStats::TakeLocked(VideoTarget target, bool final_sample) {
  const auto now = clock_();
  VideoStatsSample sample = counts_;
  sample.Elapsed = now - period_start_;
  sample.Final = final_sample;
  sample.Target = target;
  period_start_ = now;
  // The REMB estimate and the encoder kind carry over into the next period.
  VideoStatsSample next;
  next.LastRemb = counts_.LastRemb;
  next.Encoder = counts_.Encoder;
  counts_ = next;
  activity_ = false;
  return sample;
}

}  // namespace trd::daemon::sessions
