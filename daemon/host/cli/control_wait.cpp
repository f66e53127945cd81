#include "daemon/host/cli/control_wait.h"

#include <condition_variable>
#include <mutex>

#include "daemon/ipc/socket_control_client.h"

namespace trd::daemon::host::cli {

void SystemWaitTime::Pause(std::chrono::steady_clock::duration span,
                           base::CancellationToken token) {
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  base::CancellationRegistration registration = token.Register([&] {
    std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    woken.wait_for(lock, span, [&] { return cancelled; });
  }
  registration.Dispose();
  if (cancelled) base::ThrowCancelled();
}

VerbResult ControlWait::RunCancellable(const TryOnce& try_once,
                                       std::chrono::steady_clock::duration waiting_period,
                                       IWaitTime& time, base::CancellationToken token) {
  const auto start = time.Now();
  for (;;) {
    if (std::optional<VerbResult> answer = try_once(token)) return *answer;
    if (time.Now() - start >= waiting_period) {
      return {CliExit::kNotRunning, std::string(kNotRunningText)};
    }
    time.Pause(kPause, token);
  }
}

VerbResult ControlWait::InTime(const std::function<VerbResult()>& call,
                               base::CancellationToken token) {
  try {
    return call();
  } catch (const std::exception& e) {
    if (base::IsCancellation(e) && token.IsCancellationRequested()) {
      return {CliExit::kFailed, std::string(kTimedOutText)};
    }
    throw;
  }
}

VerbResult ControlWait::Run(const TryOnce& try_once,
                            std::chrono::steady_clock::duration waiting_period, IWaitTime& time,
                            base::CancellationToken token) {
  return InTime([&] { return RunCancellable(try_once, waiting_period, time, token); }, token);
}

std::string ControlWait::NoAnswerText(std::string_view label) {
  return ipc::SocketControlRequests::NoAnswerText(label);
}

}  // namespace trd::daemon::host::cli
