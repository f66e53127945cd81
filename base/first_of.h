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
//
// The awaitables run together on one strand over the caller's executor, so they
// never run at the same time as each other. A cancellation of the coroutine that
// awaits FirstOf (its cancellation slot) is passed on to every member, and
// FirstOf still waits for all of them to end before it returns or throws.
//
// The group is the kit's own rather than Asio's parallel group: the members are
// only ever cancelled between their start and their end, because in Boost 1.81
// a co_spawn'ed coroutine whose cancellation arrives before it has started (or
// after it has finished) throws out of co_spawn's own entry point, which ends
// the process. Asio's parallel group and awaitable operators can do exactly that.
#ifndef TRD_BASE_FIRST_OF_H_
#define TRD_BASE_FIRST_OF_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/cancellation.h"
#include "base/change_notices.h"

namespace trd::base {

namespace detail {

// The group's state, touched only on its strand except `remaining` and `done`.
struct FirstOfGroup {
  explicit FirstOfGroup(const boost::asio::any_io_executor& executor, std::size_t n)
      : strand(boost::asio::make_strand(executor)),
        signals(n),
        started(n, false),
        finished(n, false),
        errors(n),
        remaining(n) {}

  // Cancels every member that is running now; members not started yet end at
  // their start. Only ever emits to a member between its start and its end:
  // co_spawn cannot take a cancellation outside that window.
  void CancelRunning() {
    cancel_all = true;
    for (std::size_t j = 0; j < signals.size(); ++j) {
      if (started[j] && !finished[j]) signals[j].emit(boost::asio::cancellation_type::terminal);
    }
  }

  boost::asio::strand<boost::asio::any_io_executor> strand;
  std::vector<boost::asio::cancellation_signal> signals;
  std::vector<bool> started, finished;
  std::vector<std::exception_ptr> errors;
  std::size_t first = static_cast<std::size_t>(-1);
  bool cancel_all = false;
  std::atomic<std::size_t> remaining;
  ChangeNotices done;
};

template <typename R>
boost::asio::awaitable<void> FirstOfMember(std::shared_ptr<FirstOfGroup> group, std::size_t i,
                                           boost::asio::awaitable<R> op) {
  // Errors are collected, never thrown out of the member.
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  if (group->cancel_all) {
    group->errors[i] = std::make_exception_ptr(boost::system::system_error(CancelledError()));
  } else {
    group->started[i] = true;
    try {
      co_await std::move(op);
    } catch (...) {
      group->errors[i] = std::current_exception();
    }
  }
  group->finished[i] = true;
  if (group->first == static_cast<std::size_t>(-1)) {
    group->first = i;
    group->CancelRunning();
  }
  if (--group->remaining == 0) group->done.Notify();
}

template <std::size_t... I, typename... R>
void StartFirstOfMembers(const std::shared_ptr<FirstOfGroup>& group, std::index_sequence<I...>,
                         boost::asio::awaitable<R>... ops) {
  (boost::asio::co_spawn(group->strand, FirstOfMember(group, I, std::move(ops)),
                         boost::asio::bind_cancellation_slot(group->signals[I].slot(),
                                                             [group](std::exception_ptr) {})),
   ...);
}

}  // namespace detail

template <typename... R>
boost::asio::awaitable<std::size_t> FirstOf(boost::asio::awaitable<R>... ops) {
  static_assert(sizeof...(R) >= 1, "FirstOf needs at least one awaitable");
  auto group = std::make_shared<detail::FirstOfGroup>(co_await boost::asio::this_coro::executor,
                                                      sizeof...(R));
  // Start every member from inside the strand, so that none can finish (and
  // cancel the others) before all have been started.
  boost::asio::post(group->strand, [group, ops = std::make_tuple(std::move(ops)...)]() mutable {
    std::apply(
        [&](auto&... o) {
          detail::StartFirstOfMembers(group, std::index_sequence_for<R...>{}, std::move(o)...);
        },
        ops);
  });

  // Wait for all members. A cancellation of this coroutine is passed on to the
  // members, and the wait goes on until they have all ended.
  const bool throw_if_cancelled = co_await boost::asio::this_coro::throw_if_cancelled();
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  bool cancelled = false;
  while (group->remaining.load() != 0) {
    auto [ec] =
        co_await group->done.WaitAsync({}, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec && !cancelled) {
      cancelled = true;
      boost::asio::post(group->strand, [group] { group->CancelRunning(); });
    }
  }
  co_await boost::asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (group->errors[group->first]) std::rethrow_exception(group->errors[group->first]);
  co_return group->first;
}

}  // namespace trd::base

#endif  // TRD_BASE_FIRST_OF_H_
