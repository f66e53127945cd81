#include "agent/capture/display_stream.h"

#include <cmath>

namespace trd::agent::capture {

namespace scr = platform::screen;

namespace {
constexpr char kCategory[] = "Capture";
}

const std::shared_ptr<base::SerialQueue>& CaptureTaskQueue() {
  static const auto* queue = new std::shared_ptr<base::SerialQueue>(
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.capture-tasks"));
  return *queue;
}

void MainDisplay::find(scr::ScreenCapture& system, std::function<void(Outcome<MainDisplay>)> done) {
  std::optional<scr::ShareableContent> content;
  std::optional<scr::SystemError> error;
  system.GetShareableContent(
      [&](std::optional<scr::ShareableContent> c, std::optional<scr::SystemError> e) {
        content = std::move(c);
        error = std::move(e);
      });
  if (!content) {
    done(error ? FromPlatform(*error) : make_error_code(ScreenStreamError::noShareableContent));
    return;
  }
  const uint32_t mainID = system.MainDisplayId();
  for (const scr::Display& d : content->displays) {
    if (d.display_id != mainID) continue;
    const double scale = static_cast<double>(d.point_pixel_scale);
    done(MainDisplay{d.display_id,
                     d.display_id,
                     {static_cast<int64_t>(std::round(d.width_points * scale)),
                      static_cast<int64_t>(std::round(d.height_points * scale))}});
    return;
  }
  done(make_error_code(ScreenStreamError::noMainDisplay));
}

SystemScreenStream::SystemScreenStream(std::shared_ptr<scr::ScreenCapture> system,
                                       std::shared_ptr<base::SerialQueue> sampleQueue,
                                       shared::HelperLog& log)
    : system_(std::move(system)), sampleQueue_(std::move(sampleQueue)), log_(log) {}

void SystemScreenStream::mainDisplayPixelSize(
    std::function<void(Outcome<shared::PixelSize>)> done) {
  MainDisplay::find(*system_, [&done](Outcome<MainDisplay> found) {
    if (auto* display = std::get_if<MainDisplay>(&found)) {
      done(display->pixelSize);
    } else {
      done(std::get<std::error_code>(found));
    }
  });
}

void SystemScreenStream::start(
    const StreamSettings& settings, StreamEvents events,
    std::function<void(Outcome<std::shared_ptr<RunningScreenStream>>)> done) {
  std::optional<MainDisplay> display;
  std::error_code error;
  MainDisplay::find(*system_, [&](Outcome<MainDisplay> found) {
    if (auto* d = std::get_if<MainDisplay>(&found)) {
      display = *d;
    } else {
      error = std::get<std::error_code>(found);
    }
  });
  if (!display) return done(error);
  auto running =
      std::make_shared<SystemRunningStream>(system_, display->id, std::move(events), log_);
  std::weak_ptr<SystemRunningStream> weak = running;
  running->attach(system_->CreateStream(display->filter, configuration(settings),
                                        [weak](const scr::SystemError& e) {
                                          if (auto self = weak.lock()) self->stoppedBySystem(e);
                                        }));
  running->start(sampleQueue_, [running, done = std::move(done)](std::error_code e) {
    if (e) {
      done(e);
    } else {
      done(std::shared_ptr<RunningScreenStream>(running));
    }
  });
}

std::error_code SystemScreenStream::reported(const scr::SystemError& error) {
  if (error.domain == scr::kStreamErrorDomain && error.code == scr::kUserStopped)
    return make_error_code(ScreenStreamError::stoppedByUser);
  return FromPlatform(error);
}

scr::StreamConfiguration SystemScreenStream::configuration(const StreamSettings& settings) {
  scr::StreamConfiguration c;
  c.width = static_cast<int>(settings.size.width);
  c.height = static_cast<int>(settings.size.height);
  c.pixel_format = scr::kPixelFormatNv12VideoRange;
  c.color_matrix = scr::ColorMatrix::kItuR709;
  c.minimum_frame_interval = {1, static_cast<int32_t>(settings.frameRate), true};
  c.queue_depth = 5;
  c.shows_cursor = true;
  c.captures_audio = false;
  return c;
}

StreamSample SystemScreenStream::sampleOf(const scr::Sample& sample) {
  if (!sample.valid || sample.status != scr::FrameStatus::kComplete || !sample.image)
    return StreamSample::noPicture();
  const scr::MediaTime& t = sample.presentation_time;
  if (!t.valid || t.timescale <= 0) return StreamSample::noPicture();
  // To microseconds, rounding toward negative infinity.
  __int128 scaled = static_cast<__int128>(t.value) * 1'000'000;
  __int128 micros = scaled / t.timescale;
  if (scaled % t.timescale != 0 && scaled < 0) --micros;
  if (micros < 0) return StreamSample::noPicture();
  return StreamSample{CapturedFrame{sample.image, static_cast<uint64_t>(micros)}};
}

SystemRunningStream::SystemRunningStream(std::shared_ptr<scr::ScreenCapture> system,
                                         uint32_t displayID, StreamEvents events,
                                         shared::HelperLog& log)
    : system_(std::move(system)), log_(log), displayID_(displayID), events_(std::move(events)) {}

SystemRunningStream::~SystemRunningStream() { stop(); }

void SystemRunningStream::attach(std::shared_ptr<scr::CaptureStream> stream) {
  std::lock_guard lock(mutex_);
  stream_ = std::move(stream);
}

void SystemRunningStream::start(std::shared_ptr<base::SerialQueue> sampleQueue,
                                std::function<void(std::error_code)> done) {
  std::shared_ptr<scr::CaptureStream> stream;
  {
    std::lock_guard lock(mutex_);
    stream = stream_;
  }
  if (!stream) return done(make_error_code(ScreenStreamError::noMainDisplay));
  std::weak_ptr<SystemRunningStream> weak = weak_from_this();
  std::weak_ptr<base::SerialQueue> queue = sampleQueue;
  auto added = stream->AddStreamOutput(
      [weak](const scr::Sample& sample) {
        if (auto self = weak.lock()) self->received(sample);
      },
      [queue](std::function<void()> work) {
        if (auto q = queue.lock()) q->Post(std::move(work));
      });
  if (added) {
    stop();
    return done(SystemScreenStream::reported(*added));
  }
  std::optional<scr::SystemError> started;
  stream->StartCapture([&](std::optional<scr::SystemError> e) { started = e; });
  if (started) {
    stop();
    return done(SystemScreenStream::reported(*started));
  }
  // The reconfiguration watch reports once as soon as it is registered.
  auto watch = system_->RegisterReconfigurationCallback([weak] {
    if (auto self = weak.lock()) self->displayChanged();
  });
  bool registered = false;
  {
    std::lock_guard lock(mutex_);
    if (!stopped_ && watch) {
      displayWatch_ = std::move(watch);
      registered = true;
    }
  }
  watch.reset();
  if (registered) displayChanged();
  done({});
}

void SystemRunningStream::received(const scr::Sample& sample) {
  std::function<void(StreamSample)> onSample;
  {
    std::lock_guard lock(mutex_);
    if (!events_) return;
    onSample = events_->sample;
  }
  if (onSample) onSample(SystemScreenStream::sampleOf(sample));
}

void SystemRunningStream::stoppedBySystem(const scr::SystemError& error) {
  std::function<void(std::error_code)> failure;
  {
    std::lock_guard lock(mutex_);
    if (!events_) return;
    failure = events_->failure;
  }
  if (failure) failure(SystemScreenStream::reported(error));
}

void SystemRunningStream::update(const StreamSettings& settings) {
  std::shared_ptr<scr::CaptureStream> stream;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stream = stream_;
  }
  if (!stream) return;
  stream->UpdateConfiguration(
      SystemScreenStream::configuration(settings), [this](std::optional<scr::SystemError> e) {
        if (e)
          log_.warning(kCategory, "The stream was not reconfigured: " +
                                      shared::HelperLog::describe(FromPlatform(*e)) + ".");
      });
}

void SystemRunningStream::stop() {
  std::shared_ptr<scr::CaptureStream> stream;
  std::unique_ptr<scr::ReconfigurationRegistration> watch;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    events_.reset();
    stream = std::move(stream_);
    watch = std::move(displayWatch_);
  }
  watch.reset();  // unregisters
  if (!stream) return;
  if (auto e = stream->RemoveStreamOutput())
    log_.warning(kCategory, "The stream output was not removed: " +
                                shared::HelperLog::describe(FromPlatform(*e)) + ".");
  stream->StopCapture([this](std::optional<scr::SystemError> e) {
    if (e)
      log_.warning(kCategory, "The stream did not stop cleanly: " +
                                  shared::HelperLog::describe(FromPlatform(*e)) + ".");
  });
}

void SystemRunningStream::displayChanged() {
  std::optional<StreamEvents> events;
  {
    std::lock_guard lock(mutex_);
    if (!events_) return;
    events = events_;
  }
  std::weak_ptr<SystemRunningStream> weak = weak_from_this();
  CaptureTaskQueue()->Post([weak, events = std::move(*events)] {
    if (auto self = weak.lock()) self->followMainDisplay();
    if (events.displayChange) events.displayChange();
  });
}

void SystemRunningStream::followMainDisplay() {
  std::shared_ptr<scr::CaptureStream> stream;
  uint32_t current;
  {
    std::lock_guard lock(mutex_);
    if (!stream_) return;
    stream = stream_;
    current = displayID_;
  }
  if (system_->MainDisplayId() == current) return;
  std::optional<MainDisplay> display;
  std::error_code error;
  MainDisplay::find(*system_, [&](Outcome<MainDisplay> found) {
    if (auto* d = std::get_if<MainDisplay>(&found)) {
      display = *d;
    } else {
      error = std::get<std::error_code>(found);
    }
  });
  if (!display) {
    log_.warning(kCategory, "The new main display could not be read: " +
                                shared::HelperLog::describe(error) + ".");
    return;
  }
  {
    std::lock_guard lock(mutex_);
    displayID_ = display->id;
  }
  stream->UpdateContentFilter(display->filter, [this](std::optional<scr::SystemError> e) {
    if (e)
      log_.warning(kCategory, "The stream did not follow the main display: " +
                                  shared::HelperLog::describe(FromPlatform(*e)) + ".");
  });
}

}  // namespace trd::agent::capture
