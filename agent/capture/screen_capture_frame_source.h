#pragma once

// The agent's frame source over the display stream: one stream of the main
// display while started, the last picture delivered again while the screen
// stays static, a change of the display's size followed by reconfiguring the
// running stream, and the display-sleep assertion held while capture runs.

#include <memory>
#include <mutex>
#include <optional>

#include "agent/capture/display_stream.h"
#include "agent/capture/system_power_assertion.h"
#include "agent/capture/video_ports.h"
#include "agent/shared/capture_grants.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_log.h"

namespace trd::agent::capture {

class ScreenCaptureFrameSource final
    : public FrameSource,
      public std::enable_shared_from_this<ScreenCaptureFrameSource> {
 public:
  static constexpr std::chrono::nanoseconds displayReadTimeout = std::chrono::seconds(5);

  static std::shared_ptr<ScreenCaptureFrameSource> Make(
      std::shared_ptr<ScreenStreaming> streaming, std::shared_ptr<PowerAsserting> power,
      std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::StaticFrameRepeat frameRepeat,
      shared::HelperLog& log);

  void start(int64_t frameRate, OnFrame onFrame, OnStop onStop, Completion done) override;
  void setFrameRate(int64_t frameRate) override;
  void stop() override;

 private:
  ScreenCaptureFrameSource(std::shared_ptr<ScreenStreaming> streaming,
                           std::shared_ptr<PowerAsserting> power,
                           std::shared_ptr<shared::DeadlineScheduler> scheduler,
                           shared::StaticFrameRepeat frameRepeat, shared::HelperLog& log);

  struct Running {
    std::shared_ptr<RunningScreenStream> stream;
    StreamSettings settings;
    std::optional<CapturedFrame> lastFrame;
    shared::UptimeInstant lastFrameAt;
  };
  enum class DisplayCheck { idle, running, runningAgain };
  struct State {
    int64_t generation = 0;
    std::optional<std::error_code> earlyFailure;
    DisplayCheck displayCheck = DisplayCheck::idle;
    int64_t frameRate = 1;
    std::optional<Running> running;
    OnFrame onFrame;
    OnStop onStop;
  };

  StreamEvents events(int64_t generation);
  void sizeRead(int64_t generation, Outcome<shared::PixelSize> size, Completion done);
  void streamStarted(int64_t generation, StreamSettings settings,
                     Outcome<std::shared_ptr<RunningScreenStream>> started, Completion done);
  void received(StreamSample sample, int64_t generation);
  void failed(std::error_code error, int64_t generation);
  void displayChangeReported(int64_t generation);
  void followDisplayChanges();
  void displayChanged(int64_t generation, std::function<void()> then);
  void applyFrameRate(int64_t generation);
  void scheduleRepeat(shared::UptimeInstant at, int64_t generation);
  void repeatIfDue(int64_t generation);

  const std::shared_ptr<ScreenStreaming> streaming_;
  const std::shared_ptr<PowerAsserting> power_;
  const std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  const shared::StaticFrameRepeat frameRepeat_;
  shared::HelperLog& log_;
  std::mutex mutex_;
  State state_;
};

}  // namespace trd::agent::capture
