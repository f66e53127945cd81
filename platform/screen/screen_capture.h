#pragma once

// The display stream facility of the platform: the shareable displays, the
// main display, streams of one display delivering NV12 pictures at a frame
// rate, one-off screenshots and display reconfiguration notices. The Linux
// implementation (x11_screen_capture.h) captures an X screen; the fake
// (fake_screen_capture.h) lets tests play the system's part.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/pixel_buffer.h"

namespace trd::platform::screen {

// An error of the facility: its domain and code.
struct SystemError {
  std::string domain;
  int32_t code = 0;
  bool operator==(const SystemError&) const = default;
};

// The domain of every error this facility reports, and its codes.
inline constexpr char kStreamErrorDomain[] = "TrdScreenCaptureErrorDomain";
enum StreamErrorCode : int32_t {
  kConnectionFailed = 1,   // the display server can't be reached
  kConnectionLost = 2,     // the display server went away while a stream ran
  kUnsupportedVisual = 3,  // the screen's pixel layout isn't 32-bit BGRX
  kGrabFailed = 4,         // the server refused to hand out the picture
  kInvalidConfiguration = 5,
  kNotRunning = 6,  // stop of a stream that isn't running
  kAlreadyRunning = 7,
  kNoSuchDisplay = 8,
  kUserStopped = 9,  // the local user stopped the sharing
};

inline SystemError StreamError(StreamErrorCode code) { return {kStreamErrorDomain, code}; }

// One display as the facility lists it. Points times the scale give pixels.
struct Display {
  uint32_t display_id = 0;
  double width_points = 0;
  double height_points = 0;
  float point_pixel_scale = 1;
};

struct ShareableContent {
  std::vector<Display> displays;
};

// A time as a value over a time scale (value / timescale seconds).
struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
  bool valid = false;
};

// How a sample's picture stands.
enum class FrameStatus : int32_t {
  kComplete = 0,  // a new picture
  kIdle = 1,      // nothing changed since the last picture: no picture
  kBlank = 2,     // the display shows nothing that can be captured
  kSuspended = 3,
  kStarted = 4,
  kStopped = 5,
};

// One sample of a stream. `status` is absent when the sample carries no
// frame information; `image` is null when it carries no picture.
struct Sample {
  bool valid = true;
  std::optional<FrameStatus> status;
  PixelBufferRef image;
  MediaTime presentation_time;
};

// The pixel format of stream pictures: bi-planar 4:2:0 Y'CbCr in video range.
inline constexpr uint32_t kPixelFormatNv12VideoRange = 0x34323076;  // '420v'
enum class ColorMatrix { kItuR709 };

struct StreamConfiguration {
  int width = 0;
  int height = 0;
  uint32_t pixel_format = kPixelFormatNv12VideoRange;
  ColorMatrix color_matrix = ColorMatrix::kItuR709;
  // The shortest time between two pictures; 1/30 s caps delivery at 30 fps.
  MediaTime minimum_frame_interval{1, 30, true};
  // How many pictures may be out at once; with all of them held by the
  // consumer, capture waits.
  int queue_depth = 5;
  bool shows_cursor = true;
  bool captures_audio = false;
};

using Completion = std::function<void(std::optional<SystemError>)>;
using SampleHandler = std::function<void(const Sample&)>;
// Runs work on the queue that samples are delivered on.
using SampleQueue = std::function<void(std::function<void()>)>;
// Called once when the facility ends a running stream on its own.
using StopHandler = std::function<void(const SystemError&)>;

class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // Samples go to `handler`, run through `queue`, one at a time.
  virtual std::optional<SystemError> AddStreamOutput(SampleHandler handler, SampleQueue queue) = 0;
  virtual std::optional<SystemError> RemoveStreamOutput() = 0;
  virtual void StartCapture(Completion done) = 0;
  virtual void StopCapture(Completion done) = 0;
  virtual void UpdateConfiguration(const StreamConfiguration& configuration, Completion done) = 0;
  // Makes the stream capture another display.
  virtual void UpdateContentFilter(uint32_t display_id, Completion done) = 0;
};

// A registration for display reconfiguration notices; dropping it ends them.
class ReconfigurationRegistration {
 public:
  virtual ~ReconfigurationRegistration() = default;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Calls `done` with the displays or with an error (never both).
  virtual void GetShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<SystemError>)> done) = 0;
  // The identifier of the main display, 0 when none can be read.
  virtual uint32_t MainDisplayId() = 0;
  virtual std::shared_ptr<CaptureStream> CreateStream(uint32_t display_id,
                                                      const StreamConfiguration& configuration,
                                                      StopHandler on_stop) = 0;
  // Captures one picture of a display at the given size.
  virtual void CaptureImage(
      uint32_t display_id, int width, int height,
      std::function<void(PixelBufferRef, std::optional<SystemError>)> done) = 0;
  // `on_change` is called after every completed display reconfiguration, on a
  // thread of the facility. Null when the registration was refused.
  virtual std::unique_ptr<ReconfigurationRegistration> RegisterReconfigurationCallback(
      std::function<void()> on_change) = 0;
};

}  // namespace trd::platform::screen
