#include "agent/app/login_window_video.h"

#include <fmt/format.h>

namespace trd::agent::app {

using shared::HelperMessage;

std::optional<LoginWindowReading> LoginWindowReading::from(
    const std::optional<platform::console::SessionDictionary>& d) {
  if (!d) return std::nullopt;
  LoginWindowReading r;
  if (auto it = d->find(platform::console::kOnConsoleKey); it != d->end()) {
    if (const bool* b = std::any_cast<bool>(&it->second)) r.onConsole = *b;
  }
  if (auto it = d->find(userNameKey); it != d->end()) {
    if (const std::string* s = std::any_cast<std::string>(&it->second)) r.userName = *s;
  }
  return r;
}

LoginWindowState LoginWindowStateOf(const std::optional<LoginWindowReading>& reading,
                                    const std::string& loginWindowUser) {
  if (reading && reading->userName == loginWindowUser) {
    return reading->onConsole ? LoginWindowState::onConsole : LoginWindowState::offConsole;
  }
  return LoginWindowState::signedIn;
}

CGLoginWindowSessionReader::CGLoginWindowSessionReader(
    std::shared_ptr<const platform::console::SessionDictionarySource> source)
    : source_(std::move(source)) {}

std::optional<LoginWindowReading> CGLoginWindowSessionReader::read() {
  return LoginWindowReading::from(source_->CurrentDictionary());
}

bool LoginWindowConsoleCheck::isOn() const {
  const auto r = reader->read();
  return r && r->userName == loginWindowUser && r->onConsole;
}

// ---- SignInBarrier ----

SignInBarrier::SignInBarrier(std::shared_ptr<shared::HelperPosting> outbox, shared::HelperLog& log)
    : outbox_(std::move(outbox)), log_(log) {}

bool SignInBarrier::post(HelperMessage message) {
  std::function<void()> first;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    const auto* changed = message.as<HelperMessage::DesktopChanged>();
    const std::optional<uint32_t> sequence =
        changed ? std::optional<uint32_t>(changed->sequence) : std::nullopt;
    if (!outbox_->post(std::move(message))) return false;
    if (sequence) {
      lastSequence_ = *sequence;
      if (!reported_) {
        reported_ = true;
        first = std::exchange(onFirstReport_, nullptr);
      }
    }
  }
  if (first) first();
  return true;
}

void SignInBarrier::whenFirstReported(std::function<void()> callback) {
  {
    std::lock_guard guard(lock_);
    if (!reported_) {
      onFirstReport_ = std::move(callback);
      return;
    }
  }
  callback();
}

bool SignInBarrier::close() {
  uint32_t sequence;
  bool accepted;
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    closed_ = true;
    onFirstReport_ = nullptr;
    sequence = lastSequence_ + 1;
    accepted = outbox_->post(HelperMessage::desktopChanged(shared::InputDesktop::loginWindow,
                                                           sequence, finalScreenLocked));
  }
  if (!accepted) {
    log_.warning("Desktop", "The last DesktopChanged was dropped: the outbox is closed.");
    return false;
  }
  log_.information("Desktop",
                   fmt::format("Desktop switch {}, the last of this login window.", sequence));
  return true;
}

// ---- LoginWindowVideo ----

std::shared_ptr<LoginWindowVideo> LoginWindowVideo::Make(
    std::shared_ptr<shared::VideoStopping> video, std::shared_ptr<SignInBarrier> barrier,
    bool onConsole, shared::HelperLog& log, std::function<void(bool)> runningChanged) {
  std::shared_ptr<LoginWindowVideo> v(
      new LoginWindowVideo(std::move(video), barrier, onConsole, log, std::move(runningChanged)));
  std::weak_ptr<LoginWindowVideo> weak = v;
  barrier->whenFirstReported([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::optional<std::string> line;
    {
      std::lock_guard guard(self->lock_);
      self->reported_ = true;
      line = self->update();
    }
    self->log(line);
  });
  return v;
}

LoginWindowVideo::LoginWindowVideo(std::shared_ptr<shared::VideoStopping> video,
                                   std::shared_ptr<SignInBarrier> barrier, bool onConsole,
                                   shared::HelperLog& log, std::function<void(bool)> runningChanged)
    : video_(std::move(video)),
      barrier_(std::move(barrier)),
      runningChanged_(std::move(runningChanged)),
      log_(log),
      onConsole_(onConsole) {}

std::optional<std::string> LoginWindowVideo::update() {
  const bool wanted = reported_ && onConsole_ && !signedIn_ && settings_.has_value();
  if (wanted && !running_) {
    running_ = true;
    video_->start(*settings_);
    if (runningChanged_) runningChanged_(true);
  } else if (!wanted && running_) {
    running_ = false;
    ++stopping_;
    std::weak_ptr<LoginWindowVideo> weak = weak_from_this();
    video_->stop([weak] {
      if (auto self = weak.lock()) self->stopped();
    });
    if (runningChanged_) runningChanged_(false);
    if (settings_) {
      return signedIn_ ? "Video held: signed in."
                       : "Video held: the login window is off the console.";
    }
  }
  return std::nullopt;
}

void LoginWindowVideo::log(const std::optional<std::string>& line) {
  if (line) log_.information("Video", *line);
}

void LoginWindowVideo::stopped() {
  std::vector<std::function<void()>> taken;
  {
    std::lock_guard guard(lock_);
    if (--stopping_ == 0) taken.swap(waiting_);
  }
  for (auto& c : taken) c();
}

void LoginWindowVideo::start(shared::EncoderSettings settings) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    settings_ = settings;
    if (running_) {
      video_->start(settings);
    } else {
      line = update();
    }
  }
  log(line);
}

void LoginWindowVideo::apply(shared::EncoderSettings settings) {
  std::lock_guard guard(lock_);
  if (!settings_) return;
  settings_ = settings;
  if (running_) video_->apply(settings);
}

void LoginWindowVideo::requestKeyframe() {
  std::lock_guard guard(lock_);
  if (running_) video_->requestKeyframe();
}

void LoginWindowVideo::stop() { stop(nullptr); }

void LoginWindowVideo::stop(std::function<void()> then) {
  std::optional<std::string> line;
  bool now = false;
  {
    std::lock_guard guard(lock_);
    settings_.reset();
    line = update();
    if (stopping_ > 0) {
      if (then) waiting_.push_back(std::move(then));
    } else {
      now = true;
    }
  }
  log(line);
  if (now && then) then();
}

void LoginWindowVideo::consoleChanged(bool onConsole) {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    onConsole_ = onConsole;
    line = update();
  }
  log(line);
}

void LoginWindowVideo::signIn() {
  std::optional<std::string> line;
  {
    std::lock_guard guard(lock_);
    signedIn_ = true;
    line = update();
  }
  log(line);
  barrier_->close();
}

// ---- SignInWatcher ----

SignInWatcher::SignInWatcher(std::shared_ptr<LoginWindowSessionReading> reader,
                             std::shared_ptr<shared::DeadlineScheduler> scheduler,
                             std::chrono::nanoseconds poll,
                             std::function<void(LoginWindowState)> onChange)
    : reader_(std::move(reader)),
      scheduler_(std::move(scheduler)),
      poll_(poll),
      onChange_(std::move(onChange)) {}

void SignInWatcher::start() {
  {
    std::lock_guard guard(lock_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  std::weak_ptr<SignInWatcher> weak = weak_from_this();
  scheduler_->schedule(scheduler_->now(), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void SignInWatcher::stop() {
  std::lock_guard guard(lock_);
  stopped_ = true;
}

void SignInWatcher::tick() {
  {
    std::lock_guard guard(lock_);
    if (stopped_) return;
  }
  const auto reading = reader_->read();
  std::optional<LoginWindowState> result;
  bool stopped;
  {
    std::lock_guard guard(lock_);
    result = evaluate(reading);
  }
  if (result) onChange_(*result);
  {
    std::lock_guard guard(lock_);
    stopped = stopped_;
  }
  if (stopped) return;
  std::weak_ptr<SignInWatcher> weak = weak_from_this();
  scheduler_->schedule(shared::adding(scheduler_->now(), poll_), [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

std::optional<LoginWindowState> SignInWatcher::evaluate(
    const std::optional<LoginWindowReading>& reading) {
  if (stopped_) return std::nullopt;
  const std::optional<std::string> name = reading ? reading->userName : std::nullopt;
  if (!loginWindowUser_) {
    if (!name) return std::nullopt;
    loginWindowUser_ = name;
  }
  if (name == loginWindowUser_) {
    const LoginWindowState state =
        reading->onConsole ? LoginWindowState::onConsole : LoginWindowState::offConsole;
    if (last_ == state) return std::nullopt;
    last_ = state;
    return state;
  }
  stopped_ = true;
  if (last_ == LoginWindowState::signedIn) return std::nullopt;
  last_ = LoginWindowState::signedIn;
  return LoginWindowState::signedIn;
}

}  // namespace trd::agent::app
