// "Wait for the first of several": runs awaitables side by side, and once the
// first one ends, cancels the others (through their cancellation slots) and
// waits for them to end too.
//
//   std::size_t first = co_await FirstOf(changes.WaitAsync(token),
//                                        outgoing.WaitToReadAsync(token),
//                                        Delay(2s, token));
//
// The result is the index of the awaitable that ended first. When that one ended
// with an exception, FirstOf rethrows it; what the cancelled others end with is
// ignored. Results of non-void awaitables are discarded: an awaitable that needs
// to hand a value back stores it where the caller can read it. Waits that should
// survive the wake-up (and not be cancelled) are started as a Task (base/task.h)
// and awaited here through Task::WaitAsync, which cancels only the wait.
#ifndef TRD_BASE_FIRST_OF_H_
#define TRD_BASE_FIRST_OF_H_

#include <array>
#include <cstddef>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trd::base {

namespace detail {
template <typename R>
boost::asio::awaitable<void> DiscardResult(boost::asio::awaitable<R> op) {
  co_await std::move(op);
}
inline boost::asio::awaitable<void> DiscardResult(boost::asio::awaitable<void> op) {
  return op;
}
}  // namespace detail

template <typename... R>
boost::asio::awaitable<std::size_t> FirstOf(boost::asio::awaitable<R>... ops) {
  static_assert(sizeof...(R) >= 1, "FirstOf needs at least one awaitable");
  auto executor = co_await boost::asio::this_coro::executor;
  auto result = co_await boost::asio::experimental::make_parallel_group(
                    boost::asio::co_spawn(executor, detail::DiscardResult(std::move(ops)),
                                          boost::asio::deferred)...)
                    .async_wait(boost::asio::experimental::wait_for_one(),
                                boost::asio::as_tuple(boost::asio::use_awaitable));
  const std::size_t first = std::get<0>(result)[0];
  std::array<std::exception_ptr, sizeof...(R)> errors = std::apply(
      [](const auto&, auto... e) { return std::array<std::exception_ptr, sizeof...(R)>{e...}; },
      result);
  if (errors[first]) std::rethrow_exception(errors[first]);
  co_return first;
}

}  // namespace trd::base

#endif  // TRD_BASE_FIRST_OF_H_
