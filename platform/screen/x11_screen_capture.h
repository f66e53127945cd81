#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "platform/screen/grab_pacing.h"
#include "platform/screen/nv12_converter.h"
#include "platform/screen/pacing_clock.h"
#include "platform/screen/screen_capture.h"

namespace trd::platform::screen {

namespace x11 {
class Connection;
}

// A stream whose screen, pointer and cursor stay still rests: it grabs again
// when the server tells of a change, a move or a new cursor, and looks once
// every `kRestingLook` for what no notice tells (see grab_pacing.h).
inline constexpr std::chrono::seconds kRestingLook = GrabPacing::kRestingLook;

// The display stream facility over an X server (xcb): the displays are the
// RandR monitors of the default screen (the whole screen when the server has no
// monitor list), the main display is the primary monitor (or the first one).
// A stream keeps a copy of its monitor from MIT-SHM grabs of what the server's
// damage notices name, and makes its pictures from that copy with the XFixes
// cursor drawn in, scaled and converted to NV12, converting only what changed
// since the buffer last held a picture. A screen that did not change since the
// last picture (nothing damaged, or the same pixels again, and the pointer and
// cursor as they were) is delivered as an idle sample.
class X11ScreenCapture : public ScreenCapture {
 public:
  // `display_name` as for XOpenDisplay; empty means $DISPLAY. Streams pace their grabs by
  // `clock` (the system's monotonic clock when null).
  explicit X11ScreenCapture(std::string display_name = "",
                            std::shared_ptr<PacingClock> clock = nullptr);
  ~X11ScreenCapture() override;

  void GetShareableContent(
      std::function<void(std::optional<ShareableContent>, std::optional<SystemError>)> done)
      override;
  uint32_t MainDisplayId() override;
  std::shared_ptr<CaptureStream> CreateStream(uint32_t display_id,
                                              const StreamConfiguration& configuration,
                                              StopHandler on_stop) override;
  void CaptureImage(uint32_t display_id, int width, int height,
                    std::function<void(PixelBufferRef, std::optional<SystemError>)> done) override;
  std::unique_ptr<ReconfigurationRegistration> RegisterReconfigurationCallback(
      std::function<void()> on_change) override;

 private:
  // The control connection, opened on first use and again after a failure.
  x11::Connection* Control();

  const std::string display_name_;
  const std::shared_ptr<PacingClock> clock_;
  std::mutex mutex_;
  std::unique_ptr<x11::Connection> control_;
};

// A stream's work for one frame, one frame at a time, on the main display:
// for measurements of the capture stage alone.
class X11FrameMaker {
 public:
  static std::unique_ptr<X11FrameMaker> Open(const std::string& display_name, SystemError* error);
  ~X11FrameMaker();
  // Brings the copy of the screen up to date and, when it changed, gives a
  // picture at the given size (from a pool of five); null when unchanged.
  std::optional<SystemError> Next(int width, int height, std::shared_ptr<PixelBuffer>* picture);
  // The copy of the screen, without the cursor.
  BgraImage image() const;

 private:
  struct Impl;
  explicit X11FrameMaker(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trd::platform::screen
