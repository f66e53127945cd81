#include "agent/capture/capture_gate.h"

#include <algorithm>

#include "agent/capture/display_stream.h"
#include "agent/capture/within_timeout.h"
#include "ipc/shared_limits.h"

namespace trd::agent::capture {

namespace {

using shared::HelperFault;
constexpr char kCategory[] = "Capture";

const GrantFaultText kTexts[] = {
    {HelperFault::screenRecordingDenied, "CaptureGate.screenRecording",
     "Screen Recording is off: nothing is captured.", "Screen Recording is on."},
    {HelperFault::accessibilityDenied, "CaptureGate.accessibility",
     "Accessibility is off: input is not delivered.", "Accessibility is on."},
    {HelperFault::remoteDesktopDenied, "CaptureGate.remoteDesktop",
     "The Remote Desktop consent is off: a capture start shows the picker dialog.",
     "The Remote Desktop consent is on."},
    {HelperFault::grantsNeedRestart, "CaptureGate.restart",
     "A grant was turned on that only a new helper can use: the daemon replaces this one.",
     "grantsNeedRestart cleared."},
    {HelperFault::remoteDesktopUnknown, "CaptureGate.remoteDesktopUnknown",
     "The Remote Desktop consent can't be read: the onboarding offers its list without waiting for "
     "it.",
     "The Remote Desktop consent can be read."},
};

shared::FailureRun FreshRun() {
  return shared::FailureRun::Make(ipc::CaptureLimits::firstRetry, ipc::CaptureLimits::maxRetry,
                                  ipc::CaptureLimits::faultAfter)
      .value_or(shared::FailureRun());
}

// Lane items run on one queue of the process, one after another.
const std::shared_ptr<base::SerialQueue>& LaneQueue() {
  static const auto* queue = new std::shared_ptr<base::SerialQueue>(
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.capture-gate-lane"));
  return *queue;
}

class CaptureGateClient final : public FrameSource {
 public:
  CaptureGateClient(std::shared_ptr<CaptureGate> gate, int64_t id)
      : gate_(std::move(gate)), id_(id) {}
  void start(int64_t frameRate, OnFrame onFrame, OnStop, Completion done) override {
    gate_->startFor(id_, frameRate, std::move(onFrame));
    if (done) done({});
  }
  void setFrameRate(int64_t frameRate) override { gate_->setFrameRateFor(id_, frameRate); }
  void stop() override { gate_->stopFor(id_); }

 private:
  std::shared_ptr<CaptureGate> gate_;
  int64_t id_;
};

}  // namespace

const GrantFaultText& TextOf(HelperFault fault) {
  for (const GrantFaultText& t : kTexts)
    if (t.fault == fault) return t;
  static const GrantFaultText none{fault, "", "", ""};
  return none;
}

// A chain of asynchronous items: each starts once the one before it finished.
class CaptureGate::Lane : public std::enable_shared_from_this<Lane> {
 public:
  using Item = std::function<void(std::function<void()> finished)>;
  void queue(Item item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
      if (running_) return;
      running_ = true;
    }
    LaneQueue()->Post([self = shared_from_this()] { self->drive(); });
  }

 private:
  void drive() {
    while (true) {
      Item item;
      {
        std::lock_guard lock(mutex_);
        if (items_.empty()) {
          running_ = false;
          return;
        }
        item = std::move(items_.front());
        items_.pop_front();
      }
      // 0: running, 1: finished while running, 2: returned before finishing.
      auto phase = std::make_shared<std::atomic<int>>(0);
      item([self = shared_from_this(), phase] {
        if (phase->exchange(1) == 2) LaneQueue()->Post([self] { self->drive(); });
      });
      if (phase->exchange(2) != 1) return;  // the item finishes later and drives on
    }
  }

  std::mutex mutex_;
  std::deque<Item> items_;
  bool running_ = false;
};

std::shared_ptr<CaptureGate> CaptureGate::Make(std::shared_ptr<FrameSource> source,
                                               ReadGrants permissions,
                                               std::shared_ptr<shared::HealthReporting> health,
                                               std::shared_ptr<shared::DeadlineScheduler> scheduler,
                                               shared::HelperLog& log,
                                               std::function<void()> onUserStopped) {
  return std::shared_ptr<CaptureGate>(new CaptureGate(std::move(source), std::move(permissions),
                                                      std::move(health), std::move(scheduler), log,
                                                      std::move(onUserStopped)));
}

CaptureGate::CaptureGate(std::shared_ptr<FrameSource> source, ReadGrants permissions,
                         std::shared_ptr<shared::HealthReporting> health,
                         std::shared_ptr<shared::DeadlineScheduler> scheduler,
                         shared::HelperLog& log, std::function<void()> onUserStopped)
    : source_(std::move(source)),
      permissions_(std::move(permissions)),
      health_(std::move(health)),
      scheduler_(std::move(scheduler)),
      log_(log),
      onUserStopped_(std::move(onUserStopped)),
      lane_(std::make_shared<Lane>()) {
  state_.failures = FreshRun();
}

void CaptureGate::start(int64_t frameRate, OnFrame onFrame, OnStop, Completion done) {
  startFor(std::nullopt, frameRate, std::move(onFrame));
  if (done) done({});
}

void CaptureGate::stop() { stopFor(std::nullopt); }

void CaptureGate::setFrameRate(int64_t frameRate) { setFrameRateFor(std::nullopt, frameRate); }

std::shared_ptr<FrameSource> CaptureGate::client() {
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = ++state_.clients;
  }
  return std::make_shared<CaptureGateClient>(shared_from_this(), id);
}

void CaptureGate::watch() { evaluate(); }
void CaptureGate::grantsChanged() { evaluate(); }

void CaptureGate::startFor(std::optional<int64_t> client, int64_t frameRate, OnFrame onFrame) {
  bool stopInner = false;
  bool ignored;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    ignored = client && s.owner && *client < *s.owner;
    if (!ignored) {
      s.owner = client;
      ++s.attempt;
      s.request = Request{frameRate, std::move(onFrame)};
      s.retryAt.reset();
      s.failures = FreshRun();
      s.failing = false;
      if (s.captureUnavailable) {
        s.captureUnavailable = false;
        health_->clear(captureReporter);
      }
      stopInner = s.inner != Inner::idle;
      s.inner = Inner::idle;
    }
  }
  if (ignored) {
    log_.information(
        kCategory, "A start from an earlier capture client was ignored: a later one has started.");
    return;
  }
  if (stopInner) queueStop();
  evaluate();
}

void CaptureGate::stopFor(std::optional<int64_t> client) {
  bool stopInner;
  bool ignored = false;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (client && (!s.owner || *s.owner != *client)) {
      ignored = true;
    } else {
      ++s.attempt;
      s.request.reset();
      s.retryAt.reset();
      if (s.captureUnavailable) {
        s.captureUnavailable = false;
        health_->clear(captureReporter);
      }
    }
    stopInner = !ignored && s.inner != Inner::idle;
    if (!ignored) s.inner = Inner::idle;
  }
  if (ignored) {
    log_.information(kCategory,
                     "A stop from an earlier capture client was ignored: a later one has started.");
    return;
  }
  if (stopInner) queueStop();
}

void CaptureGate::setFrameRateFor(std::optional<int64_t> client, int64_t frameRate) {
  bool running;
  {
    std::lock_guard lock(mutex_);
    if (client && state_.owner != client) return;
    if (state_.request) state_.request->frameRate = frameRate;
    running = state_.inner == Inner::running;
  }
  if (running) source_->setFrameRate(frameRate);
}

void CaptureGate::evaluate() {
  std::lock_guard evaluation(evaluation_);
  const shared::CaptureGrants grants = permissions_();
  const shared::UptimeInstant now = scheduler_->now();
  std::vector<HelperFault> raised, cleared;
  bool poll = false, stopInner = false;
  std::optional<std::pair<int64_t, Request>> start;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    const std::set<HelperFault> faults = grants.faults();
    for (HelperFault f : faults)
      if (!s.grantFaults.count(f)) raised.push_back(f);
    for (HelperFault f : s.grantFaults)
      if (!faults.count(f)) cleared.push_back(f);
    s.grantFaults = faults;
    if (!s.watching) {
      s.watching = true;
      poll = true;
    }
    const bool allowed = grants.permitCapture();
    if (!allowed && s.inner != Inner::idle) {
      ++s.attempt;
      s.inner = Inner::idle;
      stopInner = true;
    }
    const bool due = !s.retryAt || now >= *s.retryAt;
    if (allowed && s.request && s.inner == Inner::idle && due && !s.hungAttempt) {
      s.inner = Inner::starting;
      s.startedAt = now;
      s.earlyStop.reset();
      s.retryAt.reset();
      start.emplace(s.attempt, *s.request);
    }
  }
  // Sets keep the declaration order of HelperFault.
  std::vector<std::pair<HelperFault, std::string>> setting;
  std::vector<std::string> clearing;
  for (HelperFault f : raised) setting.emplace_back(f, TextOf(f).reporter);
  for (HelperFault f : cleared) clearing.emplace_back(TextOf(f).reporter);
  health_->change(setting, clearing);
  for (HelperFault f : raised) log_.warning(kCategory, TextOf(f).raised);
  for (HelperFault f : cleared) log_.information(kCategory, TextOf(f).cleared);
  if (poll) schedulePoll(now);
  if (stopInner) {
    queueStop();
    log_.warning(kCategory, "Capture stopped: a grant it needs was taken away.");
  }
  if (start) startInner(start->first, start->second);
}

void CaptureGate::schedulePoll(shared::UptimeInstant from) {
  std::weak_ptr<CaptureGate> weak = weak_from_this();
  scheduler_->schedule(shared::adding(from, permissionPoll), [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->evaluate();
    self->schedulePoll(self->scheduler_->now());
  });
}

void CaptureGate::queueStop() {
  lane_->queue([source = source_](std::function<void()> finished) {
    source->stop();
    finished();
  });
}

void CaptureGate::startInner(int64_t attempt, Request request) {
  std::weak_ptr<CaptureGate> weak = weak_from_this();
  lane_->queue([weak, attempt, request](std::function<void()> finished) {
    auto self = weak.lock();
    if (!self) return finished();
    {
      std::lock_guard lock(self->mutex_);
      if (self->state_.attempt != attempt || self->state_.inner != Inner::starting)
        return finished();
    }
    auto source = self->source_;
    auto scheduler = self->scheduler_;
    self.reset();
    withinTimeout<std::monostate>(
        startTimeout, scheduler, make_error_code(CaptureGateError::startTimedOut),
        [weak, attempt] {
          if (auto gate = weak.lock()) {
            std::lock_guard lock(gate->mutex_);
            if (gate->state_.attempt == attempt && gate->state_.inner == Inner::starting)
              gate->state_.hungAttempt = attempt;
          }
        },
        [weak, attempt] {
          if (auto gate = weak.lock()) gate->startReturned(attempt);
        },
        [source, weak, attempt, request](std::function<void(Outcome<std::monostate>)> finish) {
          OnFrame onFrame = [weak, attempt, consumer = request.onFrame](CapturedFrame frame) {
            if (auto gate = weak.lock()) gate->delivered(attempt);
            if (consumer) consumer(std::move(frame));
          };
          OnStop onStop = [weak, attempt](std::optional<std::error_code> error) {
            if (auto gate = weak.lock()) gate->innerStopped(error, attempt);
          };
          source->start(request.frameRate, std::move(onFrame), std::move(onStop),
                        [finish = std::move(finish)](std::error_code error) {
                          if (error) {
                            finish(error);
                          } else {
                            finish(std::monostate{});
                          }
                        });
        },
        [weak, attempt, rate = request.frameRate, finished](Outcome<std::monostate> outcome) {
          if (auto gate = weak.lock()) {
            if (auto* error = std::get_if<std::error_code>(&outcome)) {
              std::optional<std::error_code> userStop;
              {
                std::lock_guard lock(gate->mutex_);
                if (gate->state_.attempt == attempt && gate->state_.earlyStop &&
                    gate->isUserStop(*gate->state_.earlyStop))
                  userStop = **gate->state_.earlyStop;
              }
              gate->fail(attempt, userStop ? userStop : std::optional(*error));
            } else {
              gate->started(attempt, rate);
            }
          }
          finished();
        });
  });
}

void CaptureGate::started(int64_t attempt, int64_t rateUsed) {
  std::optional<std::optional<std::error_code>> early;
  std::optional<int64_t> rate;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.attempt != attempt || s.inner != Inner::starting || !s.request) return;
    if (s.earlyStop) {
      early = s.earlyStop;
    } else {
      s.inner = Inner::running;
      if (s.request->frameRate != rateUsed) rate = s.request->frameRate;
    }
  }
  if (early) return fail(attempt, *early);
  if (rate) source_->setFrameRate(*rate);
}

void CaptureGate::startReturned(int64_t attempt) {
  {
    std::lock_guard lock(mutex_);
    if (state_.hungAttempt != attempt) return;
    state_.hungAttempt.reset();
  }
  evaluate();
}

void CaptureGate::delivered(int64_t attempt) {
  bool available = false;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.attempt != attempt || !s.failing) return;
    s.failures = FreshRun();
    s.failing = false;
    if (s.captureUnavailable) {
      s.captureUnavailable = false;
      health_->clear(captureReporter);
      available = true;
    }
  }
  if (available) log_.information(kCategory, "Capture is available again.");
}

void CaptureGate::innerStopped(std::optional<std::error_code> error, int64_t attempt) {
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.attempt != attempt) return;
    if (s.inner == Inner::starting) {
      s.earlyStop = error;
      return;
    }
    if (s.inner != Inner::running) return;
  }
  fail(attempt, error);
}

bool CaptureGate::isUserStop(const std::optional<std::error_code>& error) const {
  return onUserStopped_ && error && *error == make_error_code(ScreenStreamError::stoppedByUser);
}

void CaptureGate::fail(int64_t attempt, std::optional<std::error_code> error) {
  if (isUserStop(error)) return handleUserStop(attempt);
  const shared::UptimeInstant now = scheduler_->now();
  const bool timedOut = error && *error == make_error_code(CaptureGateError::startTimedOut);
  bool firstOfRun = false, newFault = false;
  Inner phase;
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.attempt != attempt || s.inner == Inner::idle) return;
    phase = s.inner;
    s.inner = Inner::idle;
    if (timedOut) {
      queueStop();
      s.failures.failed(s.startedAt.value_or(now));
    }
    firstOfRun = !s.failing;
    s.failing = true;
    const std::chrono::nanoseconds wait = s.failures.failed(now);
    s.retryAt = shared::adding(now, wait);
    std::weak_ptr<CaptureGate> weak = weak_from_this();
    scheduler_->schedule(*s.retryAt, [weak] {
      if (auto self = weak.lock()) self->evaluate();
    });
    if (s.failures.isFault() && !s.captureUnavailable) {
      s.captureUnavailable = true;
      health_->set(HelperFault::captureUnavailable, captureReporter);
      newFault = true;
    }
  }
  const std::string text = error && *error ? shared::HelperLog::describe(*error) : "no error";
  if (firstOfRun)
    log_.warning(kCategory, std::string(phase == Inner::running ? "Capture stopped"
                                                                : "Capture did not start") +
                                ": " + text + "; retrying.");
  if (newFault) log_.error(kCategory, "Capture keeps failing: " + text + ".");
}

void CaptureGate::handleUserStop(int64_t attempt) {
  {
    std::lock_guard lock(mutex_);
    State& s = state_;
    if (s.attempt != attempt || s.inner == Inner::idle) return;
    ++s.attempt;
    s.request.reset();
    s.retryAt.reset();
    s.earlyStop.reset();
    s.inner = Inner::idle;
    if (s.captureUnavailable) {
      s.captureUnavailable = false;
      health_->clear(captureReporter);
    }
  }
  queueStop();
  log_.warning(kCategory,
               "Capture stopped: Stop Sharing was chosen in the system's screen-sharing menu; the "
               "sessions end.");
  if (onUserStopped_) onUserStopped_();
}

}  // namespace trd::agent::capture
