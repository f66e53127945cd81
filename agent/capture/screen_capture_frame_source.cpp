#include "agent/capture/screen_capture_frame_source.h"

#include <fmt/format.h>

#include <algorithm>

namespace trd::agent::capture {

namespace {
constexpr char kCategory[] = "Capture";

// A repeat is a frame like any other: it never comes faster than the frame
// rate allows, so a rate under 5 fps stretches the wait.
shared::StaticFrameRepeat RepeatFor(const shared::StaticFrameRepeat& repeat, int64_t frameRate) {
  const std::chrono::nanoseconds interval =
      std::chrono::nanoseconds(1'000'000'000 / std::max<int64_t>(1, frameRate));
  return shared::StaticFrameRepeat(std::max(repeat.wait(), interval));
}
}  // namespace

std::shared_ptr<ScreenCaptureFrameSource> ScreenCaptureFrameSource::Make(
    std::shared_ptr<ScreenStreaming> streaming, std::shared_ptr<PowerAsserting> power,
    std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::StaticFrameRepeat frameRepeat,
    shared::HelperLog& log) {
  return std::shared_ptr<ScreenCaptureFrameSource>(new ScreenCaptureFrameSource(
      std::move(streaming), std::move(power), std::move(scheduler), frameRepeat, log));
}

ScreenCaptureFrameSource::ScreenCaptureFrameSource(
    std::shared_ptr<ScreenStreaming> streaming, std::shared_ptr<PowerAsserting> power,
    std::shared_ptr<shared::DeadlineScheduler> scheduler, shared::StaticFrameRepeat frameRepeat,
    shared::HelperLog& log)
    : streaming_(std::move(streaming)),
      power_(std::move(power)),
      scheduler_(std::move(scheduler)),
      frameRepeat_(frameRepeat),
      log_(log) {}

void ScreenCaptureFrameSource::start(int64_t frameRate, OnFrame onFrame, OnStop onStop,
                                     Completion done) {
  stop();
  int64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = ++state_.generation;
    state_.earlyFailure.reset();
    state_.frameRate = shared::CaptureFrameRate::clamped(frameRate);
    state_.onFrame = std::move(onFrame);
    state_.onStop = std::move(onStop);
  }
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  streaming_->mainDisplayPixelSize(
      [weak, generation, done = std::move(done)](Outcome<shared::PixelSize> size) {
        auto self = weak.lock();
        if (!self) return done(make_error_code(ScreenCaptureError::stoppedWhileStarting));
        self->sizeRead(generation, std::move(size), done);
      });
}

void ScreenCaptureFrameSource::sizeRead(int64_t generation, Outcome<shared::PixelSize> size,
                                        Completion done) {
  if (auto* error = std::get_if<std::error_code>(&size)) return done(*error);
  std::optional<shared::PixelSize> streamed =
      shared::EncodedSize::streamed(std::get<shared::PixelSize>(size));
  if (!streamed) return done(make_error_code(ScreenCaptureError::unusableDisplaySize));
  int64_t frameRate;
  {
    std::lock_guard lock(mutex_);
    frameRate = state_.frameRate;
  }
  StreamSettings settings{*streamed, frameRate};
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  streaming_->start(settings, events(generation),
                    [weak, generation, settings, done = std::move(done)](
                        Outcome<std::shared_ptr<RunningScreenStream>> started) {
                      auto self = weak.lock();
                      if (!self) {
                        if (auto* s = std::get_if<std::shared_ptr<RunningScreenStream>>(&started))
                          (*s)->stop();
                        return done(make_error_code(ScreenCaptureError::stoppedWhileStarting));
                      }
                      self->streamStarted(generation, settings, std::move(started), done);
                    });
}

void ScreenCaptureFrameSource::streamStarted(int64_t generation, StreamSettings settings,
                                             Outcome<std::shared_ptr<RunningScreenStream>> started,
                                             Completion done) {
  if (auto* error = std::get_if<std::error_code>(&started)) return done(*error);
  std::shared_ptr<RunningScreenStream> stream =
      std::get<std::shared_ptr<RunningScreenStream>>(started);
  const shared::UptimeInstant now = scheduler_->now();
  std::optional<std::error_code> early;
  OnStop onStop;
  bool stale = false;
  {
    std::lock_guard lock(mutex_);
    if (state_.generation != generation) {
      stale = true;  // a stop or another start came in meanwhile
    } else if (state_.earlyFailure) {
      ++state_.generation;
      early = state_.earlyFailure;
      state_.earlyFailure.reset();
      onStop = std::move(state_.onStop);
      state_.onFrame = nullptr;
      state_.onStop = nullptr;
    } else {
      state_.running = Running{stream, settings, std::nullopt, now};
      power_->acquire();
    }
  }
  if (stale) {
    stream->stop();
    return done(make_error_code(ScreenCaptureError::stoppedWhileStarting));
  }
  if (early) {
    stream->stop();
    log_.warning(kCategory, "Capture stopped by the system as it started: " +
                                shared::HelperLog::describe(*early) + ".");
    if (onStop) onStop(*early);
    return done({});
  }
  scheduleRepeat(RepeatFor(frameRepeat_, settings.frameRate).nextCheck(now), generation);
  applyFrameRate(generation);
  log_.information(kCategory, fmt::format("Capture started at {}x{}, {} fps.", settings.size.width,
                                          settings.size.height, settings.frameRate));
  done({});
}

StreamEvents ScreenCaptureFrameSource::events(int64_t generation) {
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  StreamEvents e;
  e.sample = [weak, generation](StreamSample sample) {
    if (auto self = weak.lock()) self->received(std::move(sample), generation);
  };
  e.failure = [weak, generation](std::error_code error) {
    if (auto self = weak.lock()) self->failed(error, generation);
  };
  e.displayChange = [weak, generation] {
    if (auto self = weak.lock()) self->displayChangeReported(generation);
  };
  return e;
}

void ScreenCaptureFrameSource::stop() {
  std::shared_ptr<RunningScreenStream> stream;
  {
    std::lock_guard lock(mutex_);
    ++state_.generation;
    state_.onFrame = nullptr;
    state_.onStop = nullptr;
    if (state_.running) {
      power_->release();
      stream = state_.running->stream;
      state_.running.reset();
    }
  }
  if (stream) {
    stream->stop();
    log_.information(kCategory, "Capture stopped.");
  }
}

void ScreenCaptureFrameSource::setFrameRate(int64_t frameRate) {
  int64_t generation;
  {
    std::lock_guard lock(mutex_);
    state_.frameRate = shared::CaptureFrameRate::clamped(frameRate);
    generation = state_.generation;
  }
  applyFrameRate(generation);
}

void ScreenCaptureFrameSource::applyFrameRate(int64_t generation) {
  std::shared_ptr<RunningScreenStream> stream;
  StreamSettings settings;
  {
    std::lock_guard lock(mutex_);
    if (state_.generation != generation || !state_.running ||
        state_.running->settings.frameRate == state_.frameRate)
      return;
    state_.running->settings.frameRate = state_.frameRate;
    stream = state_.running->stream;
    settings = state_.running->settings;
  }
  stream->update(settings);
}

void ScreenCaptureFrameSource::received(StreamSample sample, int64_t generation) {
  if (!sample.picture) return;
  const shared::UptimeInstant now = scheduler_->now();
  OnFrame onFrame;
  {
    std::lock_guard lock(mutex_);
    if (state_.generation != generation || !state_.running) return;
    state_.running->lastFrame = sample.picture;
    state_.running->lastFrameAt = now;
    onFrame = state_.onFrame;
  }
  if (onFrame) onFrame(std::move(*sample.picture));
}

void ScreenCaptureFrameSource::failed(std::error_code error, int64_t generation) {
  std::shared_ptr<RunningScreenStream> stream;
  OnStop onStop;
  {
    std::lock_guard lock(mutex_);
    if (state_.generation != generation) return;
    if (!state_.running) {
      if (!state_.earlyFailure) state_.earlyFailure = error;
      return;
    }
    ++state_.generation;
    stream = state_.running->stream;
    state_.running.reset();
    power_->release();
    onStop = std::move(state_.onStop);
    state_.onFrame = nullptr;
    state_.onStop = nullptr;
  }
  stream->stop();
  log_.warning(kCategory,
               "Capture stopped by the system: " + shared::HelperLog::describe(error) + ".");
  if (onStop) onStop(error);
}

void ScreenCaptureFrameSource::scheduleRepeat(shared::UptimeInstant at, int64_t generation) {
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  scheduler_->schedule(at, [weak, generation] {
    if (auto self = weak.lock()) self->repeatIfDue(generation);
  });
}

void ScreenCaptureFrameSource::repeatIfDue(int64_t generation) {
  const shared::UptimeInstant now = scheduler_->now();
  std::optional<CapturedFrame> picture;
  OnFrame onFrame;
  shared::UptimeInstant next;
  {
    std::lock_guard lock(mutex_);
    if (state_.generation != generation || !state_.running) return;
    Running& r = *state_.running;
    const shared::StaticFrameRepeat repeat = RepeatFor(frameRepeat_, state_.frameRate);
    if (!repeat.isDue(r.lastFrameAt, now)) {
      next = repeat.nextCheck(r.lastFrameAt);
    } else {
      r.lastFrameAt = now;
      if (r.lastFrame)
        picture = CapturedFrame{
            r.lastFrame->pixelBuffer,
            static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch())
                    .count())};
      next = repeat.nextCheck(now);
      onFrame = state_.onFrame;
    }
  }
  scheduleRepeat(next, generation);
  if (picture && onFrame) onFrame(std::move(*picture));
}

void ScreenCaptureFrameSource::displayChangeReported(int64_t generation) {
  {
    std::lock_guard lock(mutex_);
    if (state_.generation != generation) return;
    if (state_.displayCheck != DisplayCheck::idle) {
      state_.displayCheck = DisplayCheck::runningAgain;
      return;
    }
    state_.displayCheck = DisplayCheck::running;
  }
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  CaptureTaskQueue()->Post([weak] {
    if (auto self = weak.lock()) self->followDisplayChanges();
  });
}

void ScreenCaptureFrameSource::followDisplayChanges() {
  int64_t generation;
  {
    std::lock_guard lock(mutex_);
    generation = state_.generation;
  }
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  displayChanged(generation, [weak] {
    auto self = weak.lock();
    if (!self) return;
    bool again;
    {
      std::lock_guard lock(self->mutex_);
      again = self->state_.displayCheck == DisplayCheck::runningAgain;
      self->state_.displayCheck = again ? DisplayCheck::running : DisplayCheck::idle;
    }
    if (again) {
      CaptureTaskQueue()->Post([weak] {
        if (auto s = weak.lock()) s->followDisplayChanges();
      });
    }
  });
}

void ScreenCaptureFrameSource::displayChanged(int64_t generation, std::function<void()> then) {
  std::weak_ptr<ScreenCaptureFrameSource> weak = weak_from_this();
  std::weak_ptr<ScreenStreaming> streaming = streaming_;
  withinTimeout<shared::PixelSize>(
      displayReadTimeout, scheduler_, make_error_code(ScreenCaptureError::displayReadTimedOut),
      nullptr, nullptr,
      [streaming](std::function<void(Outcome<shared::PixelSize>)> finish) {
        auto s = streaming.lock();
        if (!s) return finish(make_error_code(ScreenCaptureError::displayReadTimedOut));
        s->mainDisplayPixelSize(std::move(finish));
      },
      [weak, generation, then = std::move(then)](Outcome<shared::PixelSize> size) {
        auto self = weak.lock();
        if (!self) return;
        if (auto* error = std::get_if<std::error_code>(&size)) {
          self->log_.warning(kCategory,
                             "The main display could not be read after a display change: " +
                                 shared::HelperLog::describe(*error) + ".");
          return then();
        }
        const shared::PixelSize read = std::get<shared::PixelSize>(size);
        std::optional<shared::PixelSize> streamed = shared::EncodedSize::streamed(read);
        if (!streamed) {
          self->log_.warning(kCategory,
                             fmt::format("The main display reported an unusable size {}x{}.",
                                         read.width, read.height));
          return then();
        }
        std::shared_ptr<RunningScreenStream> stream;
        StreamSettings settings;
        {
          std::lock_guard lock(self->mutex_);
          if (self->state_.generation == generation && self->state_.running &&
              self->state_.running->settings.size != *streamed) {
            self->state_.running->settings.size = *streamed;
            self->state_.running->lastFrame.reset();
            stream = self->state_.running->stream;
            settings = self->state_.running->settings;
          }
        }
        if (stream) {
          stream->update(settings);
          self->log_.information(kCategory, fmt::format("Capture reconfigured to {}x{}.",
                                                        settings.size.width, settings.size.height));
        }
        then();
      });
}

}  // namespace trd::agent::capture
