#include "base/periodic_timer.h"

#include <stdexcept>
#include <utility>

#include <boost/asio/append.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"

namespace trd::base {
namespace {

// Completes a tick wait: moves the schedule on only when the tick was reached.
// Carries the waiting handler's executor, allocator and cancellation slot.
template <typename Handler>
struct TickHandler {
  using executor_type = boost::asio::associated_executor_t<Handler>;
  using allocator_type = boost::asio::associated_allocator_t<Handler>;
  using cancellation_slot_type = boost::asio::associated_cancellation_slot_t<Handler>;

  executor_type get_executor() const noexcept {
    return boost::asio::get_associated_executor(handler);
  }
  allocator_type get_allocator() const noexcept {
    return boost::asio::get_associated_allocator(handler);
  }
  cancellation_slot_type get_cancellation_slot() const noexcept {
    return boost::asio::get_associated_cancellation_slot(handler);
  }

  void operator()(boost::system::error_code ec) {
    if (!ec) *next += period;
    std::move(handler)(ec);
  }

  Handler handler;
  PeriodicTimer::Clock::time_point* next;
  PeriodicTimer::Clock::duration period;
};

}  // namespace

PeriodicTimer::PeriodicTimer(const boost::asio::any_io_executor& executor, Clock::duration period)
    : timer_(executor), period_(period), next_(Clock::now() + period) {
  if (period <= Clock::duration::zero()) {
    throw std::invalid_argument("PeriodicTimer period must be positive");
  }
}

// An asynchronous operation rather than a coroutine: the schedule is worked out
// when the wait starts, and no coroutine frame is needed for the common case.
boost::asio::awaitable<void> PeriodicTimer::WaitForNextTickAsync(CancellationToken token) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                     void(boost::system::error_code)>(
      [this](auto handler, CancellationToken t) {
        if (t.IsCancellationRequested()) {
          boost::asio::post(boost::asio::append(std::move(handler), CancelledError()));
          return;
        }
        const auto now = Clock::now();
        if (now >= next_) {
          // One or more ticks have passed: this wait takes the latest, the
          // schedule moves to the first tick after now.
          const auto missed = (now - next_) / period_;
          next_ += period_ * (missed + 1);
          boost::asio::post(boost::asio::append(std::move(handler), boost::system::error_code()));
          return;
        }
        timer_.expires_at(next_);
        using H = std::decay_t<decltype(handler)>;
        timer_.async_wait(
            WithCancellation(std::move(t), TickHandler<H>{std::move(handler), &next_, period_}));
      },
      boost::asio::use_awaitable, std::move(token));
}

}  // namespace trd::base
