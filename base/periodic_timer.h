// A timer that ticks every period on an Asio executor, on a fixed schedule:
// tick k is due at start + k * period, so the time a tick's work takes does not
// push later ticks back. A wait that begins after one or more ticks have passed
// completes at once for the latest of them (missed ticks are not replayed).
#ifndef TRD_BASE_PERIODIC_TIMER_H_
#define TRD_BASE_PERIODIC_TIMER_H_

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/cancellation.h"

namespace trd::base {

class PeriodicTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // The first tick is due one period from now. The period must be positive.
  PeriodicTimer(const boost::asio::any_io_executor& executor, Clock::duration period);

  Clock::duration period() const { return period_; }
  // When the next tick is due.
  Clock::time_point next_due() const { return next_; }

  // Waits for the next tick. Throws the cancellation error when `token` fires or
  // the awaiting coroutine is cancelled; the schedule is unchanged then. One
  // waiter at a time.
  boost::asio::awaitable<void> WaitForNextTickAsync(CancellationToken token = {});

 private:
  boost::asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace trd::base

#endif  // TRD_BASE_PERIODIC_TIMER_H_
