#pragma once

// The agent's video engine between the daemon's video commands and the
// outbox: runs a frame source while video is on, keeps one H.264 encoder of
// the frames' size and the current rates (hardware first, software once the
// hardware kind failed), forces key frames when needed and posts videoFormat
// and videoFrame messages.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/capture/video_ports.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/shared/agent_interfaces.h"
#include "agent/shared/capture_grants.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/failure_run.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/video_gate.h"
#include "base/serial_queue.h"

namespace trd::agent::capture {

// Runs work later, asynchronously.
class WorkRunning {
 public:
  virtual ~WorkRunning() = default;
  virtual void run(std::function<void()> work) = 0;
};

// A WorkRunning that runs its works one at a time in submission order.
class SerialWorkQueue : public WorkRunning {};

// A serial queue of the agent as a SerialWorkQueue.
class QueueWork final : public SerialWorkQueue {
 public:
  explicit QueueWork(std::shared_ptr<base::SerialQueue> queue) : queue_(std::move(queue)) {}
  void run(std::function<void()> work) override { queue_->Post(std::move(work)); }
  const std::shared_ptr<base::SerialQueue>& queue() const { return queue_; }

 private:
  std::shared_ptr<base::SerialQueue> queue_;
};

class VideoPipeline final : public shared::VideoStopping,
                            public std::enable_shared_from_this<VideoPipeline> {
 public:
  // Makes an encoder for a configuration; throws (VideoToolboxError) when it can't.
  using MakeEncoder = std::function<std::shared_ptr<VideoEncoding>(const EncoderConfiguration&)>;
  static constexpr char encoderReporter[] = "VideoEncoder";

  static std::shared_ptr<VideoPipeline> Make(std::shared_ptr<FrameSource> source,
                                             MakeEncoder makeEncoder,
                                             std::shared_ptr<shared::HelperPosting> posting,
                                             std::shared_ptr<shared::HealthReporting> health,
                                             std::shared_ptr<SerialWorkQueue> queue,
                                             std::shared_ptr<WorkRunning> teardown,
                                             std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                             shared::HelperLog& log);

  void start(shared::EncoderSettings settings) override;
  void stop() override;
  void apply(shared::EncoderSettings settings) override;
  void requestKeyframe() override;
  void stop(std::function<void()> then) override;

  ~VideoPipeline() override;

 private:
  VideoPipeline(std::shared_ptr<FrameSource> source, MakeEncoder makeEncoder,
                std::shared_ptr<shared::HelperPosting> posting,
                std::shared_ptr<shared::HealthReporting> health,
                std::shared_ptr<SerialWorkQueue> queue, std::shared_ptr<WorkRunning> teardown,
                std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::HelperLog& log);

  struct State {
    shared::VideoGate gate;
    int64_t run = 0;
    std::optional<int64_t> sourceRun;
    bool sourceStarted = false;
    uint32_t sourceFrameRate = 0;
    std::shared_ptr<VideoEncoding> encoder;
    std::optional<EncoderConfiguration> configuration;
    int64_t generation = 0;
    bool hardwareFailed = false;
    shared::FailureRun encoderFailures;
    bool encoderFault = false;
    std::optional<shared::UptimeInstant> encoderRetryAt;
    std::optional<shared::UptimeInstant> awaitingOutputSince;
    std::optional<shared::PixelSize> reportedSize;
    bool keyframeWanted = false;
    bool discardingUntilKeyframe = false;
    std::optional<uint64_t> forcedFrame;
    uint64_t nextFrame = 0;
    shared::CaptureClock clock;
    int64_t sent = 0;
    int64_t dropped = 0;
    bool unencodableSizeLogged = false;
    shared::FirstOfRun encoderFailureLog;
  };

  // Steps on the video queue.
  void startStep(shared::EncoderSettings settings);
  void applyStep(shared::EncoderSettings settings);
  void stopStep();
  void startSourceIfNeeded();
  void startFinished(int64_t run);
  void sourceEnded(int64_t run, std::optional<std::error_code> error);
  void frameStep(CapturedFrame frame, int64_t run);
  bool encoderReady(shared::PixelSize size, shared::EncoderSettings settings,
                    shared::UptimeInstant now);
  bool createEncoder(shared::PixelSize size, shared::EncoderSettings settings,
                     shared::UptimeInstant now);
  void accountFailure(EncoderKind kind, shared::UptimeInstant now);
  void dropEncoder();
  bool reportFormat(shared::PixelSize size);
  void submit(const CapturedFrame& frame, shared::UptimeInstant now);
  void outputStep(EncodedAccessUnit unit, int64_t generation, uint64_t index);
  void logEncoderFailure(const std::string& message);  // once per failure run

  const std::shared_ptr<FrameSource> source_;
  const MakeEncoder makeEncoder_;
  const std::shared_ptr<shared::HelperPosting> posting_;
  const std::shared_ptr<shared::HealthReporting> health_;
  // Not const: the destructor may hand them to another thread (see there).
  std::shared_ptr<SerialWorkQueue> queue_;
  std::shared_ptr<WorkRunning> teardown_;
  std::shared_ptr<shared::DeadlineScheduler> scheduler_;
  shared::HelperLog& log_;
  std::mutex mutex_;
  State state_;
};

}  // namespace trd::agent::capture
