// The indicator's connect loop and what it waits on: `ActiveGate` holds whether
// this login session is the active console session and lets the loop wait for
// it; `IndicatorReconnect` is the retry policy; `IndicatorRunner` waits at the
// gate, connects, reads the session to its end, and retries after a back-off
// or, for the two ends no retry mends, returns the process's exit code.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <variant>

#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/session_end.h"
#include "agent/shared/uptime.h"
#include "indicator/indicator_log.h"
#include "indicator/indicator_session.h"

namespace trd::indicator {

using agent::shared::HelperExitCode;

class ActiveGate : public std::enable_shared_from_this<ActiveGate> {
 public:
  // `read` (optional) reads the real state; it runs with the gate's lock held
  // and must not call back into the gate.
  static std::shared_ptr<ActiveGate> make(
      bool active, std::shared_ptr<agent::shared::DeadlineScheduler> scheduler,
      std::function<bool()> read = nullptr);

  // A state reported from outside (the session became or resigned active).
  void set(bool active);
  // Re-reads the state through `read`, when there is one.
  void refresh();
  // Refreshes, then blocks while inactive. True when this session became
  // active at least once since the previous call.
  bool waitUntilActive();
  // Blocks until a new activation (true) or until `upTo` has passed (false).
  bool wait(std::chrono::nanoseconds upTo);

 private:
  ActiveGate(bool active, std::shared_ptr<agent::shared::DeadlineScheduler> scheduler,
             std::function<bool()> read)
      : active_(active), scheduler_(std::move(scheduler)), read_(std::move(read)) {}
  void apply(bool active);  // with lock_ held
  void expire(int64_t id);

  std::mutex lock_;
  std::condition_variable changed_;
  bool active_;
  int64_t activations_ = 0;
  int64_t reported_ = 0;
  std::set<int64_t> waiting_;
  std::set<int64_t> expired_;
  int64_t nextWait_ = 0;
  const std::shared_ptr<agent::shared::DeadlineScheduler> scheduler_;
  const std::function<bool()> read_;
};

// What to do after a connection ended.
struct AfterEnd {
  struct Retry {
    std::chrono::nanoseconds delay;
    friend bool operator==(const Retry&, const Retry&) = default;
  };
  struct Exit {
    HelperExitCode code;
    friend bool operator==(const Exit&, const Exit&) = default;
  };
  std::variant<Retry, Exit> value;
  static AfterEnd retry(std::chrono::nanoseconds delay) { return {Retry{delay}}; }
  static AfterEnd exit(HelperExitCode code) { return {Exit{code}}; }
  friend bool operator==(const AfterEnd&, const AfterEnd&) = default;
};

class IndicatorReconnect {
 public:
  // Advances the back-off: a version mismatch and an untrusted server exit,
  // every other end retries.
  AfterEnd after(SessionEnd end, std::chrono::nanoseconds lasted);

 private:
  agent::shared::ReconnectBackoff backoff_;
};

class IndicatorRunner {
 public:
  using Open = std::function<IndicatorConnection::Opened()>;
  using WaitForRetry = std::function<bool(std::chrono::nanoseconds)>;
  // A monotonic clock that counts sleep (its time since an origin of its own);
  // it measures how long each attempt lasted.
  using Clock = std::function<std::chrono::nanoseconds()>;
  using OnSession = std::function<void(const std::shared_ptr<IndicatorSession>&)>;

  // Without `waitForRetry` the retry waits are the gate's `wait`.
  IndicatorRunner(Open open, std::shared_ptr<ActiveGate> gate, IndicatorLog log,
                  WaitForRetry waitForRetry = nullptr, Clock clock = nullptr);

  // Blocks until the indicator must exit and returns the exit code. The
  // callbacks run on the calling thread; `onSession` gets each accepted session
  // before it is read, and null once it has ended.
  HelperExitCode run(const OnSession& onSession, const IndicatorSession::OnStatus& onStatus,
                     const IndicatorSession::OnClipboard& onClipboard);

  // The system's boot-time clock (CLOCK_BOOTTIME): the time since boot, sleep included.
  static std::chrono::nanoseconds continuousNow();

 private:
  Open open_;
  std::shared_ptr<ActiveGate> gate_;
  IndicatorLog log_;
  WaitForRetry waitForRetry_;
  Clock clock_;
};

}  // namespace trd::indicator
