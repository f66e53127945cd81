#include "agent/capture/video_pipeline.h"

#include <fmt/format.h>

#include <thread>

#include "agent/shared/h264.h"
#include "base/time_text.h"
#include "ipc/shared_limits.h"

namespace trd::agent::capture {

namespace {

constexpr char kCategory[] = "Video";

shared::FailureRun FreshFailureRun() {
  return shared::FailureRun::Make(ipc::CaptureLimits::firstRetry, ipc::CaptureLimits::maxRetry,
                                  ipc::CaptureLimits::faultAfter)
      .value_or(shared::FailureRun());
}

}  // namespace

std::shared_ptr<VideoPipeline> VideoPipeline::Make(
    std::shared_ptr<FrameSource> source, MakeEncoder makeEncoder,
    std::shared_ptr<shared::HelperPosting> posting, std::shared_ptr<shared::HealthReporting> health,
    std::shared_ptr<SerialWorkQueue> queue, std::shared_ptr<WorkRunning> teardown,
    std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::HelperLog& log) {
  return std::shared_ptr<VideoPipeline>(new VideoPipeline(
      std::move(source), std::move(makeEncoder), std::move(posting), std::move(health),
      std::move(queue), std::move(teardown), std::move(scheduler), log));
}

VideoPipeline::VideoPipeline(std::shared_ptr<FrameSource> source, MakeEncoder makeEncoder,
                             std::shared_ptr<shared::HelperPosting> posting,
                             std::shared_ptr<shared::HealthReporting> health,
                             std::shared_ptr<SerialWorkQueue> queue,
                             std::shared_ptr<WorkRunning> teardown,
                             std::shared_ptr<shared::DeadlineScheduler> scheduler,
                             shared::HelperLog& log)
    : source_(std::move(source)),
      makeEncoder_(std::move(makeEncoder)),
      posting_(std::move(posting)),
      health_(std::move(health)),
      queue_(std::move(queue)),
      teardown_(std::move(teardown)),
      scheduler_(std::move(scheduler)),
      log_(log) {
  state_.encoderFailures = FreshFailureRun();
}

VideoPipeline::~VideoPipeline() {
  // The last reference often goes with a step on the pipeline's own queue (the
  // completion of the last stop). A serial queue can't be ended from its own
  // thread, so when the pipeline holds what may be the queue's last
  // references, they are let go of from a thread of their own, which waits
  // for the queue's thread to finish the step under way.
  auto onQueue = [](const std::shared_ptr<base::SerialQueue>& q) { return q && q->IsCurrent(); };
  const auto* work = dynamic_cast<const QueueWork*>(queue_.get());
  const auto* timer = dynamic_cast<const shared::UptimeDeadlineScheduler*>(scheduler_.get());
  const auto* after = dynamic_cast<const QueueWork*>(teardown_.get());
  if ((work && onQueue(work->queue())) || (timer && onQueue(timer->queue())) ||
      (after && onQueue(after->queue()))) {
    std::thread([queue = std::move(queue_), teardown = std::move(teardown_),
                 scheduler = std::move(scheduler_)] {
    }).detach();
  }
}

void VideoPipeline::start(shared::EncoderSettings settings) {
  std::weak_ptr<VideoPipeline> weak = weak_from_this();
  queue_->run([weak, settings] {
    if (auto self = weak.lock()) self->startStep(settings);
  });
}

void VideoPipeline::apply(shared::EncoderSettings settings) {
  std::weak_ptr<VideoPipeline> weak = weak_from_this();
  queue_->run([weak, settings] {
    if (auto self = weak.lock()) self->applyStep(settings);
  });
}

void VideoPipeline::stop() {
  std::weak_ptr<VideoPipeline> weak = weak_from_this();
  queue_->run([weak] {
    if (auto self = weak.lock()) self->stopStep();
  });
}

void VideoPipeline::stop(std::function<void()> then) {
  // Owns the pipeline until it has run, so the completion always runs.
  queue_->run([self = shared_from_this(), then = std::move(then)] {
    self->stopStep();
    if (then) then();
  });
}

void VideoPipeline::requestKeyframe() {
  std::lock_guard lock(mutex_);
  state_.gate.requestKeyframe();
}

void VideoPipeline::startStep(shared::EncoderSettings settings) {
  bool started;
  {
    std::lock_guard lock(mutex_);
    started = state_.gate.start(settings);
    if (started) {
      State& s = state_;
      ++s.run;
      s.reportedSize.reset();
      s.forcedFrame.reset();
      s.encoderRetryAt.reset();
      s.keyframeWanted = true;
      s.discardingUntilKeyframe = false;
      s.hardwareFailed = false;
      s.unencodableSizeLogged = false;
      s.encoderFailures = FreshFailureRun();
      s.sent = 0;
      s.dropped = 0;
      s.encoderFailureLog = shared::FirstOfRun();
    }
  }
  if (started) {
    log_.information(kCategory, fmt::format("Video started at {} bit/s, {} fps.",
                                            settings.targetBitrateBps, settings.maxFrameRate));
  } else {
    // Already on: the settings change, nothing else.
    applyStep(settings);
  }
  startSourceIfNeeded();
}

void VideoPipeline::applyStep(shared::EncoderSettings settings) {
  std::optional<uint32_t> rate;
  {
    std::lock_guard lock(mutex_);
    state_.gate.update(settings);
    if (state_.gate.isOn() && state_.sourceStarted &&
        settings.maxFrameRate != state_.sourceFrameRate) {
      state_.sourceFrameRate = settings.maxFrameRate;
      rate = settings.maxFrameRate;
    }
  }
  if (rate) source_->setFrameRate(*rate);
}

void VideoPipeline::stopStep() {
  std::shared_ptr<VideoEncoding> encoder;
  bool stopSource = false;
  int64_t sent, dropped;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (!s.gate.isOn()) return;
    s.gate.stop();
    ++s.run;
    encoder = std::move(s.encoder);
    s.encoder.reset();
    s.configuration.reset();
    ++s.generation;
    if (s.sourceStarted) {
      s.sourceRun.reset();
      s.sourceStarted = false;
      stopSource = true;
    }
    s.encoderFault = false;
    sent = s.sent;
    dropped = s.dropped;
  }
  if (stopSource) source_->stop();
  if (encoder) teardown_->run([encoder] { encoder->invalidate(); });
  health_->clear(encoderReporter);
  log_.information(kCategory,
                   fmt::format("Video stopped: {} frames sent, {} dropped.", sent, dropped));
}

void VideoPipeline::startSourceIfNeeded() {
  int64_t run;
  uint32_t rate;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (!s.gate.isOn() || s.sourceRun || !s.gate.settings()) return;
    s.sourceRun = s.run;
    s.sourceFrameRate = s.gate.settings()->maxFrameRate;
    run = s.run;
    rate = s.sourceFrameRate;
  }
  std::weak_ptr<VideoPipeline> weak = weak_from_this();
  std::weak_ptr<SerialWorkQueue> queue = queue_;
  auto onFrame = [weak, queue, run](CapturedFrame frame) {
    auto q = queue.lock();
    if (!q) return;
    q->run([weak, run, frame = std::move(frame)]() mutable {
      if (auto self = weak.lock()) self->frameStep(std::move(frame), run);
    });
  };
  auto onStop = [weak, queue, run](std::optional<std::error_code> error) {
    auto q = queue.lock();
    if (!q) return;
    q->run([weak, run, error] {
      if (auto self = weak.lock()) self->sourceEnded(run, error);
    });
  };
  source_->start(rate, onFrame, onStop, [weak, queue, run](std::error_code error) {
    auto q = queue.lock();
    if (!q) return;
    q->run([weak, run, error] {
      auto self = weak.lock();
      if (!self) return;
      if (error) {
        self->sourceEnded(run, error);
      } else {
        self->startFinished(run);
      }
    });
  });
}

void VideoPipeline::startFinished(int64_t run) {
  std::optional<uint32_t> rate;
  bool restart = false;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.sourceRun != run) return;
    if (s.gate.isOn() && run == s.run) {
      s.sourceStarted = true;
      if (s.gate.settings() && s.gate.settings()->maxFrameRate != s.sourceFrameRate) {
        s.sourceFrameRate = s.gate.settings()->maxFrameRate;
        rate = s.sourceFrameRate;
      }
    } else {
      s.sourceRun.reset();
      restart = true;
    }
  }
  if (rate) source_->setFrameRate(*rate);
  if (restart) {
    source_->stop();
    startSourceIfNeeded();
  }
}

void VideoPipeline::sourceEnded(int64_t run, std::optional<std::error_code> error) {
  bool current = false;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.sourceRun == run) {
      s.sourceRun.reset();
      s.sourceStarted = false;
      current = s.gate.isOn() && run == s.run;
    }
  }
  if (current) {
    log_.error(kCategory,
               fmt::format("The capture ended ({}); no frames until video is started again.",
                           error && *error ? shared::HelperLog::describe(*error) : "no error"));
    return;
  }
  startSourceIfNeeded();
}

void VideoPipeline::frameStep(CapturedFrame frame, int64_t run) {
  const shared::UptimeInstant now = scheduler_->now();
  shared::EncoderSettings settings;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (!s.gate.isOn() || run != s.run || !s.gate.settings()) return;
    settings = *s.gate.settings();
    if (s.gate.takeKeyframeRequest()) s.keyframeWanted = true;
  }
  if (!frame.pixelBuffer) return;
  const shared::PixelSize own{frame.pixelBuffer->width(), frame.pixelBuffer->height()};
  std::optional<shared::PixelSize> size = shared::EncodedSize::fitting(own);
  if (!size) {
    bool first;
    {
      std::lock_guard lock(mutex_);
      first = !state_.unencodableSizeLogged;
      state_.unencodableSizeLogged = true;
    }
    if (first)
      log_.error(kCategory, fmt::format("Frames of {}x{} cannot be encoded; they are dropped.",
                                        own.width, own.height));
    return;
  }
  if (!encoderReady(*size, settings, now)) return;
  if (!reportFormat(*size)) return;
  submit(frame, now);
}

bool VideoPipeline::encoderReady(shared::PixelSize size, shared::EncoderSettings settings,
                                 shared::UptimeInstant now) {
  std::shared_ptr<VideoEncoding> encoder;
  std::optional<EncoderConfiguration> configuration;
  std::optional<shared::UptimeInstant> awaiting;
  {
    std::lock_guard lock(mutex_);
    encoder = state_.encoder;
    configuration = state_.configuration;
    awaiting = state_.awaitingOutputSince;
  }
  if (encoder && configuration) {
    if (awaiting && shared::duration(now, *awaiting) >= ipc::CaptureLimits::encoderStall) {
      logEncoderFailure(fmt::format("The {} encoder produced no NAL unit for {}.",
                                    Name(configuration->kind),
                                    base::SecondsText(ipc::CaptureLimits::encoderStall)));
      dropEncoder();
      accountFailure(configuration->kind, now);
    } else if (configuration->width == size.width && configuration->height == size.height) {
      EncoderConfiguration adjusted = *configuration;
      bool ok = true;
      if (settings.targetBitrateBps != configuration->bitrateBps) {
        ok = encoder->setBitrate(settings.targetBitrateBps);
        adjusted.bitrateBps = settings.targetBitrateBps;
      }
      if (ok && settings.maxFrameRate != configuration->frameRate) {
        ok = encoder->setFrameRate(settings.maxFrameRate);
        adjusted.frameRate = settings.maxFrameRate;
      }
      if (ok) {
        if (adjusted != *configuration) {
          std::lock_guard lock(mutex_);
          if (state_.encoder == encoder) state_.configuration = adjusted;
        }
        return true;
      }
      dropEncoder();
    } else {
      dropEncoder();
    }
  }
  return createEncoder(size, settings, now);
}

bool VideoPipeline::createEncoder(shared::PixelSize size, shared::EncoderSettings settings,
                                  shared::UptimeInstant now) {
  bool hardwareFailed;
  {
    std::lock_guard lock(mutex_);
    if (state_.encoderRetryAt && now < *state_.encoderRetryAt) return false;
    hardwareFailed = state_.hardwareFailed;
  }
  for (EncoderKind kind : {EncoderKind::hardware, EncoderKind::software}) {
    if (kind == EncoderKind::hardware && hardwareFailed) continue;
    EncoderConfiguration configuration{size.width, size.height, settings.targetBitrateBps,
                                       settings.maxFrameRate, kind};
    try {
      std::shared_ptr<VideoEncoding> encoder = makeEncoder_(configuration);
      if (!encoder) throw std::runtime_error("no encoder");
      std::lock_guard lock(mutex_);
      State& s = state_;
      s.encoder = std::move(encoder);
      s.configuration = configuration;
      ++s.generation;
      s.awaitingOutputSince.reset();
      s.forcedFrame.reset();
      s.encoderRetryAt.reset();
      s.keyframeWanted = true;
      return true;
    } catch (const std::exception& error) {
      logEncoderFailure(fmt::format("No {} encoder for {}x{}: {}.", Name(kind), size.width,
                                    size.height, error.what()));
      if (kind == EncoderKind::hardware) {
        std::lock_guard lock(mutex_);
        state_.hardwareFailed = true;
      }
    }
  }
  accountFailure(EncoderKind::software, now);
  return false;
}

void VideoPipeline::accountFailure(EncoderKind kind, shared::UptimeInstant now) {
  bool newFault = false;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (kind == EncoderKind::hardware) {
      s.hardwareFailed = true;
      return;
    }
    std::chrono::nanoseconds wait = s.encoderFailures.failed(now);
    s.encoderRetryAt = shared::adding(now, wait);
    if (s.encoderFailures.isFault() && !s.encoderFault) {
      s.encoderFault = true;
      newFault = true;
    }
  }
  if (newFault) {
    log_.error(kCategory, "No H.264 encoder works.");
    health_->set(shared::HelperFault::noH264Encoder, encoderReporter);
  }
}

void VideoPipeline::dropEncoder() {
  std::shared_ptr<VideoEncoding> encoder;
  {
    std::lock_guard lock(mutex_);
    encoder = std::move(state_.encoder);
    state_.encoder.reset();
    state_.configuration.reset();
    ++state_.generation;
  }
  if (encoder) teardown_->run([encoder] { encoder->invalidate(); });
}

bool VideoPipeline::reportFormat(shared::PixelSize size) {
  std::lock_guard lock(mutex_);
  if (state_.reportedSize == size) return true;
  if (!posting_->post(shared::HelperMessage::videoFormat(size.width, size.height))) return false;
  state_.reportedSize = size;
  state_.keyframeWanted = true;
  return true;
}

void VideoPipeline::submit(const CapturedFrame& frame, shared::UptimeInstant now) {
  std::shared_ptr<VideoEncoding> encoder;
  EncoderKind kind;
  int64_t generation;
  uint64_t index;
  bool force = false;
  uint64_t captureTime;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (!s.encoder || !s.configuration) return;
    index = s.nextFrame++;
    if (s.keyframeWanted && !s.forcedFrame) {
      force = true;
      s.forcedFrame = index;
    }
    if (!s.awaitingOutputSince) s.awaitingOutputSince = now;
    captureTime = s.clock.stamp(frame.hostTimeMicros);
    encoder = s.encoder;
    kind = s.configuration->kind;
    generation = s.generation;
  }
  std::weak_ptr<VideoPipeline> weak = weak_from_this();
  try {
    encoder->encode(CapturedFrame{frame.pixelBuffer, captureTime}, force,
                    [weak, generation, index](EncodedAccessUnit unit) {
                      if (auto self = weak.lock())
                        self->outputStep(std::move(unit), generation, index);
                    });
  } catch (const std::exception& error) {
    logEncoderFailure(fmt::format("The {} encoder failed: {}.", Name(kind), error.what()));
    {
      std::lock_guard lock(mutex_);
      if (state_.encoder != encoder) return;
    }
    dropEncoder();
    accountFailure(kind, now);
  }
}

void VideoPipeline::outputStep(EncodedAccessUnit unit, int64_t generation, uint64_t index) {
  bool clearFault = false;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (!s.gate.isOn() || generation != s.generation) return;
    const bool keyframe =
        ipc::H264::containsIDR(shared::ByteView(unit.annexB.data(), unit.annexB.size()));
    if (keyframe) {
      s.keyframeWanted = false;
      s.forcedFrame.reset();
    } else {
      if (s.forcedFrame && index >= *s.forcedFrame) s.forcedFrame.reset();
      if (ipc::H264::nalTypes(shared::ByteView(unit.annexB.data(), unit.annexB.size())).empty()) {
        ++s.dropped;
        s.keyframeWanted = true;
        s.discardingUntilKeyframe = true;
        return;
      }
    }
    s.awaitingOutputSince.reset();
    s.encoderFailures.succeeded();
    s.encoderFailureLog.end();
    clearFault = s.encoderFault;
    s.encoderFault = false;
    if (!keyframe && s.discardingUntilKeyframe) {
      ++s.dropped;
    } else if (posting_->post(shared::HelperMessage::videoFrame(unit.captureTimeMicros, keyframe,
                                                                std::move(unit.annexB)))) {
      ++s.sent;
      s.discardingUntilKeyframe = false;
    } else {
      ++s.dropped;
      s.keyframeWanted = true;
      s.discardingUntilKeyframe = true;
    }
  }
  if (clearFault) health_->clear(encoderReporter);
}

void VideoPipeline::logEncoderFailure(const std::string& message) {
  bool first;
  {
    std::lock_guard lock(mutex_);
    first = state_.encoderFailureLog.take();
  }
  if (first) log_.warning(kCategory, message);
}

}  // namespace trd::agent::capture
