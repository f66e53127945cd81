// Runs a call that blocks (a system tool, a package inspection) on a thread of its own, so the
// daemon's few event-loop threads go on, and resumes the caller with its result on the
// caller's executor.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trd::daemon::update {

// co_await RunBlockingAsync([&] { return file->Inspect(); }). The call runs to its end even
// when the caller is cancelled meanwhile; what it captures by reference must outlive it, so
// callers capture what they own by value or by shared pointer.
template <class Call, class R = std::invoke_result_t<Call>>
boost::asio::awaitable<R> RunBlockingAsync(Call call) {
  using Stored = std::conditional_t<std::is_void_v<R>, bool, R>;
  auto outcome = std::make_shared<std::pair<std::optional<Stored>, std::exception_ptr>>();
  // Named, not a temporary of the co_await expression: g++ 12 may destroy such a temporary
  // twice, which here would release what the call captured while the thread still uses it.
  auto initiation = [outcome, call = std::move(call)](auto handler) mutable {
    auto work = boost::asio::make_work_guard(boost::asio::get_associated_executor(handler));
    std::thread([outcome, call = std::move(call), handler = std::move(handler),
                 work = std::move(work)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          call();
          outcome->first = true;
        } else {
          outcome->first = call();
        }
      } catch (...) {
        outcome->second = std::current_exception();
      }
      auto executor = work.get_executor();
      boost::asio::post(executor, std::move(handler));
    }).detach();
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      std::move(initiation), boost::asio::use_awaitable);
  if (outcome->second) std::rethrow_exception(outcome->second);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome->first);
}

}  // namespace trd::daemon::update
