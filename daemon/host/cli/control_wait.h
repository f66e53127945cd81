// One request of the command line to the daemon, tried again once a second while the daemon
// isn't reachable, within the verb's waiting period; an unreachable daemon and a cancelled
// wait become the texts and codes every daemon-bound verb shares.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.h"
#include "daemon/host/cli/verb_result.h"

namespace trd::daemon::host::cli {

// What the wait reads the time from and pauses on.
class IWaitTime {
 public:
  virtual ~IWaitTime() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Pauses for `span`; raises the cancellation failure when `token` fires first.
  virtual void Pause(std::chrono::steady_clock::duration span, base::CancellationToken token) = 0;
};

// The monotonic clock, and pauses that a token ends early.
class SystemWaitTime final : public IWaitTime {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
  void Pause(std::chrono::steady_clock::duration span, base::CancellationToken token) override;
};

struct ControlWait {
  // None: no request reached the daemon, try again. A result: the final answer.
  using TryOnce = std::function<std::optional<VerbResult>(base::CancellationToken)>;

  static constexpr std::chrono::seconds kPause{1};
  static constexpr std::string_view kNotRunningText =
      "Tovan Remote Desktop isn't running. Restart the computer to start it.";
  static constexpr std::string_view kTimedOutText =
      "Tovan Remote Desktop didn't answer in time. Run status to check it.";

  // Tries, and while no request reached the daemon and less than `waiting_period` has passed
  // since the start, pauses 1 s and tries again; then code 3. A cancellation while `token` has
  // fired gives code 1 and the time-out text; other failures pass through. A waiting period of
  // 0 makes exactly one try.
  static VerbResult Run(const TryOnce& try_once, std::chrono::steady_clock::duration waiting_period,
                        IWaitTime& time, base::CancellationToken token);
  // The same tries, but the cancellation of `token` passes to the caller, for one whose own
  // time limit says what an unanswered request means.
  static VerbResult RunCancellable(const TryOnce& try_once,
                                   std::chrono::steady_clock::duration waiting_period,
                                   IWaitTime& time, base::CancellationToken token);
  // What `call` gives, or code 1 and the time-out text when it ends by the cancellation of
  // `token`.
  static VerbResult InTime(const std::function<VerbResult()>& call, base::CancellationToken token);

  // "Tovan Remote Desktop didn't answer the <label> request. Run status to check it."
  static std::string NoAnswerText(std::string_view label);
};

}  // namespace trd::daemon::host::cli
