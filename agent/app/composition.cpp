#include "agent/app/composition.h"

#include <fmt/format.h>

#include "agent/app/process_exit.h"

namespace trd::agent::app {

using shared::EncoderSettings;
using shared::SessionEnd;

std::optional<HelperMode> Arguments::mode(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return HelperMode::userSession;
  if (arguments.size() != 1) return std::nullopt;
  const std::string& a = arguments[0];
  if (a == loginWindow) return HelperMode::loginWindow;
  if (a == selfCheck) return HelperMode::selfCheck;
  if (a == grantsCheck) return HelperMode::grantsCheck;
  if (a == screenRecordingCheck) return HelperMode::screenRecordingCheck;
  return std::nullopt;
}

int32_t Composition::exitCode(SessionEnd end) {
  return static_cast<int32_t>(shared::ExitCode(end));
}

std::string Composition::exitLine(SessionEnd end) {
  return fmt::format("Exiting with {} ({}).", exitCode(end), shared::Name(end));
}

void Composition::exit(SessionEnd end, shared::HelperLog& log) {
  log.information("Helper", exitLine(end));
  ProcessExit::exit(exitCode(end));
}

std::string Composition::describe(const std::vector<shared::HelperFault>& faults) {
  if (faults.empty()) return "none";
  std::string out;
  for (auto f : faults) {
    if (!out.empty()) out += ", ";
    out += shared::Name(f);
  }
  return out;
}

void Composition::logFaultChanges(shared::HelperHealthState& health, shared::HelperLog& log) {
  health.observe("Composition.faultLog", [&log](const std::vector<shared::HelperFault>& faults) {
    const std::string line = fmt::format("Faults: {}.", describe(faults));
    if (faults.empty()) {
      log.information("Helper", line);
    } else {
      log.warning("Helper", line);
    }
  });
}

// ---- VideoAfterFirstReport ----

std::shared_ptr<VideoAfterFirstReport> VideoAfterFirstReport::Make(
    std::shared_ptr<shared::VideoStopping> video, const Registration& whenFirstReported,
    shared::HelperLog& log) {
  std::shared_ptr<VideoAfterFirstReport> v(new VideoAfterFirstReport(std::move(video), log));
  std::weak_ptr<VideoAfterFirstReport> weak = v;
  whenFirstReported([weak](bool reported) {
    if (auto self = weak.lock()) self->firstReport(reported);
  });
  return v;
}

VideoAfterFirstReport::VideoAfterFirstReport(std::shared_ptr<shared::VideoStopping> video,
                                             shared::HelperLog& log)
    : video_(std::move(video)), log_(log) {}

void VideoAfterFirstReport::start(EncoderSettings settings) {
  bool held = false;
  {
    std::lock_guard guard(lock_);
    if (phase_ == Phase::waiting) {
      held_ = settings;
      held = true;
    } else if (phase_ == Phase::reported) {
      video_->start(settings);
    }
  }
  if (held) log_.information("Video", "Video start held until the desktop is reported.");
}

void VideoAfterFirstReport::apply(EncoderSettings settings) {
  std::lock_guard guard(lock_);
  if (phase_ == Phase::waiting) {
    if (held_) held_ = settings;
  } else if (phase_ == Phase::reported) {
    video_->apply(settings);
  }
}

void VideoAfterFirstReport::requestKeyframe() {
  std::lock_guard guard(lock_);
  if (phase_ == Phase::reported) video_->requestKeyframe();
}

void VideoAfterFirstReport::stop() {
  std::lock_guard guard(lock_);
  if (phase_ == Phase::waiting) {
    held_.reset();
  } else if (phase_ == Phase::reported) {
    video_->stop();
  }
}

void VideoAfterFirstReport::stop(std::function<void()> then) {
  bool now = false;
  {
    std::lock_guard guard(lock_);
    if (phase_ == Phase::reported) {
      video_->stop(std::move(then));
    } else {
      held_.reset();
      now = true;
    }
  }
  if (now && then) then();
}

void VideoAfterFirstReport::firstReport(bool reported) {
  std::string line;
  bool warning = false;
  {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::waiting) return;
    if (reported) {
      phase_ = Phase::reported;
      if (held_) {
        video_->start(*held_);
        held_.reset();
        line = "Desktop reported: the held video start goes on.";
      } else {
        line = "Desktop reported: video may start.";
      }
    } else {
      phase_ = Phase::ended;
      line = "Desktop never reported: no video in this session.";
      warning = true;
    }
  }
  if (warning) {
    log_.warning("Video", line);
  } else {
    log_.information("Video", line);
  }
}

// ---- UserSessionEnding ----

UserSessionEnding::UserSessionEnding(std::shared_ptr<shared::InputInjecting> injector,
                                     std::shared_ptr<shared::VideoStopping> video,
                                     std::function<void()> stopDesktop,
                                     std::function<void()> closeSession,
                                     std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                     shared::HelperLog& log, std::function<void(int32_t)> exit,
                                     std::function<void()> terminate)
    : injector_(std::move(injector)),
      video_(std::move(video)),
      stopDesktop_(std::move(stopDesktop)),
      closeSession_(std::move(closeSession)),
      scheduler_(std::move(scheduler)),
      log_(log),
      exit_(std::move(exit)),
      terminate_(std::move(terminate)) {}

void UserSessionEnding::terminated() {
  {
    std::lock_guard guard(lock_);
    if (phase_ != Phase::running) return;
    phase_ = Phase::terminating;
  }
  log_.information("Helper", "Terminated: ending the session.");
  closeSession_();
}

void UserSessionEnding::sessionEnded(SessionEnd end) {
  Phase previous;
  {
    std::lock_guard guard(lock_);
    if (phase_ == Phase::ended) return;
    previous = phase_;
    phase_ = Phase::ended;
  }
  injector_->releaseAll();
  stopDesktop_();
  const bool terminating = previous == Phase::terminating;
  std::weak_ptr<UserSessionEnding> weak = weak_from_this();
  auto once = std::make_shared<FinishOnce>([weak, end, terminating] {
    if (auto self = weak.lock()) self->finish(end, terminating);
  });
  scheduler_->schedule(shared::adding(scheduler_->now(), videoStopLimit), [weak, once] {
    auto action = once->take();
    if (!action) return;
    if (auto self = weak.lock()) {
      self->log_.warning("Helper", fmt::format("Video did not stop within {}; ending anyway.",
                                               shared::LogLines::seconds(videoStopLimit)));
    }
    action();
  });
  video_->stop([once] {
    if (auto action = once->take()) action();
  });
}

void UserSessionEnding::finish(SessionEnd end, bool terminating) {
  if (terminating) {
    log_.information("Helper", "Terminated: ending by SIGTERM.");
    terminate_();
    return;
  }
  log_.information("Helper", Composition::exitLine(end));
  exit_(Composition::exitCode(end));
}

}  // namespace trd::agent::app
