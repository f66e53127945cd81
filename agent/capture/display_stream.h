#pragma once

// The agent's contact with the platform's display stream facility: finds the
// main display, starts one stream of it at a pixel size and frame rate, turns
// every sample into a picture or "no picture", reports a stream the system
// stopped, and follows a new main display by changing the stream's display.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "agent/capture/capture_errors.h"
#include "agent/capture/video_ports.h"
#include "agent/capture/within_timeout.h"
#include "agent/shared/capture_grants.h"
#include "agent/shared/helper_log.h"
#include "base/serial_queue.h"
#include "platform/screen/screen_capture.h"

namespace trd::agent::capture {

struct StreamSettings {
  shared::PixelSize size;
  int64_t frameRate = 1;
  friend bool operator==(const StreamSettings&, const StreamSettings&) = default;
};

// A picture, or nothing (the sample held no usable picture).
struct StreamSample {
  std::optional<CapturedFrame> picture;
  static StreamSample noPicture() { return {}; }
};

struct StreamEvents {
  std::function<void(StreamSample)> sample;
  std::function<void(std::error_code)> failure;
  std::function<void()> displayChange;
};

struct MainDisplay {
  uint32_t id = 0;
  // The stream's content: the display it captures.
  uint32_t filter = 0;
  shared::PixelSize pixelSize;
  static void find(platform::screen::ScreenCapture& system,
                   std::function<void(Outcome<MainDisplay>)> done);
};

class RunningScreenStream {
 public:
  virtual ~RunningScreenStream() = default;
  // Reconfigures to `settings`; the outcome is only logged.
  virtual void update(const StreamSettings& settings) = 0;
  // Stops for good; idempotent.
  virtual void stop() = 0;
};

class ScreenStreaming {
 public:
  virtual ~ScreenStreaming() = default;
  virtual void mainDisplayPixelSize(std::function<void(Outcome<shared::PixelSize>)> done) = 0;
  virtual void start(const StreamSettings& settings, StreamEvents events,
                     std::function<void(Outcome<std::shared_ptr<RunningScreenStream>>)> done) = 0;
};

class SystemScreenStream final : public ScreenStreaming {
 public:
  SystemScreenStream(std::shared_ptr<platform::screen::ScreenCapture> system,
                     std::shared_ptr<base::SerialQueue> sampleQueue, shared::HelperLog& log);
  void mainDisplayPixelSize(std::function<void(Outcome<shared::PixelSize>)> done) override;
  void start(const StreamSettings& settings, StreamEvents events,
             std::function<void(Outcome<std::shared_ptr<RunningScreenStream>>)> done) override;

  // The error to pass on for one the system reported: the user's stop becomes
  // ScreenStreamError::stoppedByUser.
  static std::error_code reported(const platform::screen::SystemError& error);
  // The stream configuration for settings.
  static platform::screen::StreamConfiguration configuration(const StreamSettings& settings);
  // What a sample of the facility is to the agent.
  static StreamSample sampleOf(const platform::screen::Sample& sample);

 private:
  std::shared_ptr<platform::screen::ScreenCapture> system_;
  std::shared_ptr<base::SerialQueue> sampleQueue_;
  shared::HelperLog& log_;
};

class SystemRunningStream final : public RunningScreenStream,
                                  public std::enable_shared_from_this<SystemRunningStream> {
 public:
  SystemRunningStream(std::shared_ptr<platform::screen::ScreenCapture> system, uint32_t displayID,
                      StreamEvents events, shared::HelperLog& log);
  ~SystemRunningStream() override;

  void update(const StreamSettings& settings) override;
  void stop() override;

  // Used by SystemScreenStream::start.
  void attach(std::shared_ptr<platform::screen::CaptureStream> stream);
  void start(std::shared_ptr<base::SerialQueue> sampleQueue,
             std::function<void(std::error_code)> done);
  void stoppedBySystem(const platform::screen::SystemError& error);

 private:
  void displayChanged();
  void followMainDisplay();
  void received(const platform::screen::Sample& sample);

  const std::shared_ptr<platform::screen::ScreenCapture> system_;
  shared::HelperLog& log_;
  std::mutex mutex_;
  std::shared_ptr<platform::screen::CaptureStream> stream_;
  uint32_t displayID_;
  std::optional<StreamEvents> events_;
  std::unique_ptr<platform::screen::ReconfigurationRegistration> displayWatch_;
  bool stopped_ = false;
};

// The queue on which display-change work runs, one item at a time; it lives
// as long as the process.
const std::shared_ptr<base::SerialQueue>& CaptureTaskQueue();

}  // namespace trd::agent::capture
