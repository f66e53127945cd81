#include "daemon/host/restart_after_fault.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {

boost::asio::awaitable<void> RestartAfterFault::RunAsync(Run run, OnFault on_fault,
                                                         std::chrono::steady_clock::duration wait,
                                                         Delay delay,
                                                         base::CancellationToken cancel) {
  if (!run) throw interop::ArgumentException("run");
  if (!on_fault) throw interop::ArgumentException("onFault");
  if (!delay) throw interop::ArgumentException("delay");
  if (cancel.IsCancellationRequested()) co_return;
  for (;;) {
    std::exception_ptr failure;
    try {
      co_await run(cancel);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      if (base::IsCancellation(failure) && cancel.IsCancellationRequested()) co_return;
      on_fault(failure);
    }
    if (cancel.IsCancellationRequested()) co_return;
    try {
      co_await delay(wait, cancel);
    } catch (const std::exception& e) {
      if (base::IsCancellation(e) && cancel.IsCancellationRequested()) co_return;
      throw;
    }
    if (cancel.IsCancellationRequested()) co_return;
  }
}

}  // namespace trd::daemon::host
