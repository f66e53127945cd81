#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/screen/nv12_converter.h"
#include "platform/screen/screen_capture.h"

namespace trd::platform::screen {

// The display stream facility over an X server (xcb): the displays are the
// RandR monitors of the default screen (the whole screen when the server has no
// monitor list), the main display is the primary monitor (or the first one),
// pictures come from MIT-SHM grabs of the root window with the XFixes cursor
// drawn in, scaled and converted to NV12. A screen that did not change since
// the last picture is delivered as an idle sample.
class X11ScreenCapture : public ScreenCapture {
 public:
  // `display_name` as for XOpenDisplay; empty means $DISPLAY.
  explicit X11ScreenCapture(std::string display_name = "");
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

  class Connection;

 private:
  // The control connection, opened on first use and again after a failure.
  Connection* Control();

  const std::string display_name_;
  std::mutex mutex_;
  std::unique_ptr<Connection> control_;
};

// One grab at a time of the main display with the cursor drawn in, as the
// streams make them; for measurements of the capture stage alone.
class X11Grabber {
 public:
  static std::unique_ptr<X11Grabber> Open(const std::string& display_name, SystemError* error);
  ~X11Grabber();
  // The picture stays valid until the second Grab after this one.
  std::optional<SystemError> Grab(BgraImage* picture);
  // Whether the last grab equals the one before it (then kept for the next).
  bool SameAsLast();

 private:
  struct Impl;
  explicit X11Grabber(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace trd::platform::screen
