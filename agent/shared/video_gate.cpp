#include "agent/shared/video_gate.h"

#include <algorithm>
#include <limits>

namespace trd::agent::shared {

bool VideoGate::start(EncoderSettings settings) {
  settings_ = settings;
  if (isOn_) return false;
  isOn_ = true;
  keyframeRequested_ = false;
  return true;
}

void VideoGate::update(EncoderSettings settings) { settings_ = settings; }

void VideoGate::requestKeyframe() { keyframeRequested_ = isOn_; }

bool VideoGate::takeKeyframeRequest() {
  const bool requested = keyframeRequested_;
  keyframeRequested_ = false;
  return requested;
}

void VideoGate::stop() {
  isOn_ = false;
  keyframeRequested_ = false;
}

std::uint64_t CaptureClock::stamp(std::uint64_t time) {
  std::uint64_t result = time;
  if (last_) {
    result =
        *last_ == std::numeric_limits<std::uint64_t>::max() ? *last_ : std::max(time, *last_ + 1);
  }
  last_ = result;
  return result;
}

bool FirstOfRun::take() {
  const bool first = !taken_;
  taken_ = true;
  return first;
}

}  // namespace trd::agent::shared
