// Runs a long-running loop again after a pause whatever ended it, until cancelled.
#pragma once

#include <chrono>
#include <exception>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"

namespace trd::daemon::host {

struct RestartAfterFault {
  using Run = std::function<boost::asio::awaitable<void>(base::CancellationToken)>;
  using OnFault = std::function<void(std::exception_ptr)>;
  using Delay = std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::duration,
                                                           base::CancellationToken)>;

  // Runs `run` until `cancel` fires: after each end of a run (normal or failed) it waits
  // `wait` through `delay` and starts it again. Each failure other than the cancellation of
  // `cancel` itself goes to `on_fault`. Missing functions are `ArgumentException`s naming
  // "run", "onFault" or "delay". Ends with a failure only when `on_fault` or `delay` fails in
  // another way.
  static boost::asio::awaitable<void> RunAsync(Run run, OnFault on_fault,
                                               std::chrono::steady_clock::duration wait,
                                               Delay delay, base::CancellationToken cancel);
};

}  // namespace trd::daemon::host
