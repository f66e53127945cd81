#include "base/periodic_timer.h"

#include <stdexcept>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"

namespace trd::base {

PeriodicTimer::PeriodicTimer(const boost::asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), next_(Clock::now() + period) {
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("PeriodicTimer period must be positive");
  }
}

boost::asio::awaitable<void> PeriodicTimer::WaitForNextTickAsync(CancellationToken token) {
  token.ThrowIfCancellationRequested();
  const auto now = Clock::now();
  if (now < next_) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(WithCancellation(std::move(token)));
    next_ += period_;
    co_return;
  }
  // One or more ticks have passed: this wait takes the latest, the schedule
  // moves to the first tick after now.
  const auto missed = (now - next_) / period_;
  next_ += period_ * (missed + 1);
}

}  // namespace trd::base
