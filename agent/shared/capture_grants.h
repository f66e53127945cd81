// The capture side's rules as plain values: which frame rate and picture sizes
// are used, whether the privacy grants permit capture, which health faults they
// imply, when a new process is needed to see a grant, and when a static
// screen's last frame is delivered again.
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "agent/shared/message_model.h"
#include "agent/shared/uptime.h"

namespace trd::agent::shared {

namespace CaptureFrameRate {
// The rate raised to at least 1 and lowered to at most 60 frames per second.
std::int64_t clamped(std::int64_t rate);
}  // namespace CaptureFrameRate

enum class RemoteDesktopConsent { granted, denied, unknown };

// The grants as a freshly started process of the agent sees them.
struct FreshGrantsReading {
  FreshGrantsReading() = default;
  explicit FreshGrantsReading(std::optional<bool> screenRecording,
                              std::optional<bool> remoteDesktop = std::nullopt,
                              std::optional<bool> remoteDesktopAtStart = std::nullopt)
      : screenRecording(screenRecording),
        remoteDesktop(remoteDesktop),
        remoteDesktopAtStart(remoteDesktopAtStart) {}

  std::optional<bool> screenRecording;
  std::optional<bool> remoteDesktop;
  // The consent as it stood when this process started; none until read.
  std::optional<bool> remoteDesktopAtStart;

  // True when a grant was given after this process started (its own
  // screen-recording permission is `screenRecording`), so only a new process
  // can use it. Absent fields never make it true.
  bool needsRestart(bool screenRecording) const;

  friend bool operator==(const FreshGrantsReading&, const FreshGrantsReading&) = default;
};

struct CaptureGrants {
  CaptureGrants() = default;
  CaptureGrants(bool screenRecording, bool accessibility, RemoteDesktopConsent remoteDesktop,
                std::optional<FreshGrantsReading> fresh = std::nullopt)
      : screenRecording(screenRecording),
        accessibility(accessibility),
        remoteDesktop(remoteDesktop),
        fresh(std::move(fresh)) {}

  bool screenRecording = false;
  bool accessibility = false;
  RemoteDesktopConsent remoteDesktop = RemoteDesktopConsent::unknown;
  std::optional<FreshGrantsReading> fresh;

  // Screen recording held and the consent not denied.
  bool permitCapture() const;
  std::set<HelperFault> faults() const;

  friend bool operator==(const CaptureGrants&, const CaptureGrants&) = default;
};

struct PixelSize {
  std::int64_t width = 0;
  std::int64_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

namespace EncodedSize {
// The size a frame is encoded at: within 4096 x 2304 keeping the aspect ratio,
// both sides even. None for a side below 2 or above the 32-bit range.
std::optional<PixelSize> fitting(PixelSize size);
// The size the display is captured at: its longer side at most 1920, then
// fitted as above.
std::optional<PixelSize> streamed(PixelSize size);
}  // namespace EncodedSize

// When the screen has produced no frame for `wait`, the last one is delivered again.
class StaticFrameRepeat {
 public:
  explicit StaticFrameRepeat(std::chrono::nanoseconds wait) : wait_(wait) {}

  std::chrono::nanoseconds wait() const { return wait_; }
  bool isDue(UptimeInstant lastFrameAt, UptimeInstant now) const;
  UptimeInstant nextCheck(UptimeInstant after) const;

  friend bool operator==(const StaticFrameRepeat&, const StaticFrameRepeat&) = default;

 private:
  std::chrono::nanoseconds wait_{};
};

}  // namespace trd::agent::shared
