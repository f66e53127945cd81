#include "indicator/indicator_runner.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

namespace trd::indicator {

std::shared_ptr<ActiveGate> ActiveGate::make(
    bool active, std::shared_ptr<agent::shared::DeadlineScheduler> scheduler,
    std::function<bool()> read) {
  return std::shared_ptr<ActiveGate>(new ActiveGate(active, std::move(scheduler), std::move(read)));
}

void ActiveGate::apply(bool active) {
  if (active && !active_) ++activations_;
  active_ = active;
}

void ActiveGate::set(bool active) {
  {
    std::lock_guard g(lock_);
    apply(active);
  }
  changed_.notify_all();
}

void ActiveGate::refresh() {
  if (!read_) return;
  {
    std::lock_guard g(lock_);
    apply(read_());
  }
  changed_.notify_all();
}

bool ActiveGate::waitUntilActive() {
  refresh();
  std::unique_lock g(lock_);
  changed_.wait(g, [this] { return active_; });
  const int64_t noted = reported_;
  reported_ = activations_;
  return activations_ != noted;
}

bool ActiveGate::wait(std::chrono::nanoseconds upTo) {
  int64_t id;
  int64_t noted;
  {
    std::lock_guard g(lock_);
    id = nextWait_++;
    noted = activations_;
    waiting_.insert(id);
  }
  scheduler_->schedule(agent::shared::adding(scheduler_->now(), upTo),
                       [weak = weak_from_this(), id] {
                         if (auto self = weak.lock()) self->expire(id);
                       });
  std::unique_lock g(lock_);
  changed_.wait(g, [&] { return activations_ != noted || expired_.count(id) != 0; });
  waiting_.erase(id);
  expired_.erase(id);
  return activations_ != noted;
}

void ActiveGate::expire(int64_t id) {
  {
    std::lock_guard g(lock_);
    if (!waiting_.count(id)) return;
    expired_.insert(id);
  }
  changed_.notify_all();
}

AfterEnd IndicatorReconnect::after(SessionEnd end, std::chrono::nanoseconds lasted) {
  switch (end) {
    case SessionEnd::versionMismatch:
      return AfterEnd::exit(HelperExitCode::versionMismatch);
    case SessionEnd::untrustedServer:
      return AfterEnd::exit(HelperExitCode::untrustedServer);
    default:
      return AfterEnd::retry(backoff_.next(lasted));
  }
}

IndicatorRunner::IndicatorRunner(Open open, std::shared_ptr<ActiveGate> gate, IndicatorLog log,
                                 WaitForRetry waitForRetry, Clock clock)
    : open_(std::move(open)),
      gate_(std::move(gate)),
      log_(std::move(log)),
      waitForRetry_(std::move(waitForRetry)),
      clock_(clock ? std::move(clock) : Clock(&IndicatorRunner::continuousNow)) {
  if (!waitForRetry_) {
    waitForRetry_ = [gate = gate_](std::chrono::nanoseconds delay) { return gate->wait(delay); };
  }
}

std::chrono::nanoseconds IndicatorRunner::continuousNow() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

HelperExitCode IndicatorRunner::run(const OnSession& onSession,
                                    const IndicatorSession::OnStatus& onStatus,
                                    const IndicatorSession::OnClipboard& onClipboard) {
  IndicatorReconnect reconnect;
  bool reconnecting = false;
  for (;;) {
    if (gate_->waitUntilActive()) reconnect = IndicatorReconnect();
    const std::chrono::nanoseconds start = clock_();
    IndicatorConnection::Opened opened = open_();
    SessionEnd end;
    if (opened.session) {
      log_.information(reconnecting ? "Connected again." : "Connected.");
      onSession(opened.session);
      end = opened.session->run(onStatus, onClipboard);
      onSession(nullptr);
      opened.session.reset();
      reconnecting = false;
    } else {
      end = opened.ended.value_or(SessionEnd::disconnected);
    }
    const std::chrono::nanoseconds lasted = std::max(clock_() - start, std::chrono::nanoseconds(0));
    const AfterEnd after = reconnect.after(end, lasted);
    if (const auto* exit = std::get_if<AfterEnd::Exit>(&after.value)) {
      log_.warning(
          fmt::format("Can't speak to this daemon ({}): exiting.", agent::shared::Name(end)));
      return exit->code;
    }
    if (!reconnecting) {
      log_.information(
          fmt::format("Connection ended ({}); trying again.", agent::shared::Name(end)));
    }
    waitForRetry_(std::get<AfterEnd::Retry>(after.value).delay);
    reconnecting = true;
  }
}

}  // namespace trd::indicator
