// Small state records of the video pipeline, kept inside its locked state:
// whether the daemon wants video and with which settings, strictly increasing
// capture times, and reporting a repeated condition once per run.
#pragma once

#include <cstdint>
#include <optional>

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

class VideoGate {
 public:
  bool isOn() const { return isOn_; }
  // The last settings given; kept after the gate closes.
  const std::optional<EncoderSettings>& settings() const { return settings_; }

  // Opens the gate with `settings`; true when it was closed until now. A
  // keyframe request from before doesn't survive a new start.
  bool start(EncoderSettings settings);
  // Replaces the settings without opening or closing the gate.
  void update(EncoderSettings settings);
  // Marks a keyframe request; dropped while the gate is closed.
  void requestKeyframe();
  // Returns a waiting request and clears it, so each is taken once.
  bool takeKeyframeRequest();
  void stop();

  friend bool operator==(const VideoGate&, const VideoGate&) = default;

 private:
  bool isOn_ = false;
  std::optional<EncoderSettings> settings_;
  bool keyframeRequested_ = false;
};

// Makes successive capture times (microseconds) strictly increasing: a time
// equal to or before the last one moves to one after it.
class CaptureClock {
 public:
  std::uint64_t stamp(std::uint64_t time);

  friend bool operator==(const CaptureClock&, const CaptureClock&) = default;

 private:
  std::optional<std::uint64_t> last_;
};

// Reports the first occurrence of a run of a repeated condition.
class FirstOfRun {
 public:
  // True for the first call of a run.
  bool take();
  // Ends the run; the next take returns true.
  void end() { taken_ = false; }

  friend bool operator==(const FirstOfRun&, const FirstOfRun&) = default;

 private:
  bool taken_ = false;
};

}  // namespace trd::agent::shared
