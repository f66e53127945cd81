// The bridge from CancellationToken to Asio's per-operation cancellation.
//
//   co_await socket.async_read_some(buffer, WithCancellation(token));
//   co_await timer.async_wait(WithCancellation(token, asio::as_tuple(asio::use_awaitable)));
//
// WithCancellation(token, inner) is a completion token: the operation runs with
// `inner` (use_awaitable by default) and, when `token` fires, it is cancelled
// through its cancellation slot (terminal cancellation), so it completes with
// boost::asio::error::operation_aborted. The handler's own slot (for instance the
// coroutine's, cancelled by a parallel group) still reaches the operation too.
// The cancellation is delivered on the handler's associated executor, as Asio
// requires of a cancellation signal.
#ifndef TRD_BASE_ASIO_CANCELLATION_H_
#define TRD_BASE_ASIO_CANCELLATION_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/consign.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/cancellation.h"
#include "base/pending_wait.h"

namespace trd::base {

namespace asio = boost::asio;

// ---------------------------------------------------------------------------
// WithCancellation

template <typename InnerToken>
struct CancelledBy {
  CancellationToken token;
  InnerToken inner;
};

template <typename InnerToken = asio::use_awaitable_t<>>
CancelledBy<std::decay_t<InnerToken>> WithCancellation(CancellationToken token,
                                                       InnerToken&& inner = InnerToken{}) {
  return {std::move(token), std::forward<InnerToken>(inner)};
}

namespace detail {

// Shared between the running operation, the token's callback and the outer slot.
struct CancelBridge {
  std::recursive_mutex mu;  // recursive: an emit may complete the operation inline
  bool done = false;
  asio::cancellation_signal signal;
  CancellationRegistration registration;

  void Emit(asio::cancellation_type_t type) {
    std::lock_guard lock(mu);
    if (!done) signal.emit(type);
  }
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
  }
};

template <typename Handler>
class CancelBoundHandler {
 public:
  using cancellation_slot_type = asio::cancellation_slot;

  CancelBoundHandler(Handler handler, std::shared_ptr<CancelBridge> bridge)
      : handler_(std::move(handler)), bridge_(std::move(bridge)) {}

  cancellation_slot_type get_cancellation_slot() const noexcept { return bridge_->signal.slot(); }

  template <typename... Args>
  void operator()(Args&&... args) {
    bridge_->Finish();
    // Keep the bridge (and so the signal holding the operation's cancellation
    // handler) alive until after the handler; drop the token callback first.
    auto bridge = std::move(bridge_);
    bridge->registration.Dispose();
    std::move(handler_)(std::forward<Args>(args)...);
  }

  Handler handler_;

 private:
  std::shared_ptr<CancelBridge> bridge_;
};

template <typename Initiation>
struct CancelBoundInitiation {
  Initiation initiation;
  CancellationToken token;

  template <typename Handler, typename... Args>
  void operator()(Handler&& handler, Args&&... args) {
    // Once the operation has started it may complete and resume its caller on
    // another thread, destroying this initiation object: everything used after
    // the start is a local.
    CancellationToken cancel = std::move(token);
    auto bridge = std::make_shared<CancelBridge>();
    auto outer = asio::get_associated_cancellation_slot(handler);
    if (outer.is_connected()) {
      std::weak_ptr<CancelBridge> weak = bridge;
      outer.assign([weak](asio::cancellation_type_t type) {
        if (auto b = weak.lock()) b->Emit(type);
      });
    }
    auto executor = asio::get_associated_executor(handler);
    std::move(initiation)(
        CancelBoundHandler<std::decay_t<Handler>>(std::forward<Handler>(handler), bridge),
        std::forward<Args>(args)...);
    if (cancel.CanBeCanceled()) {
      // Registered after the start, so that a token that has already fired
      // (whose callback runs right here) finds the operation's cancellation
      // handler in place when its emit runs.
      std::weak_ptr<CancelBridge> weak = bridge;
      auto registration = cancel.Register([weak, executor] {
        if (auto b = weak.lock()) {
          asio::post(executor, [b] { b->Emit(asio::cancellation_type::terminal); });
        }
      });
      std::lock_guard lock(bridge->mu);
      if (!bridge->done) bridge->registration = std::move(registration);
    }
  }
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Awaitable helpers

// Completes when `token` is cancelled (void(error_code) with success), or with
// operation_aborted when the operation itself is cancelled through its slot.
// A token that cannot cancel never completes by itself.
namespace detail {
void StartTokenWait(const CancellationToken& token, std::shared_ptr<PendingWait<>> wait);
}  // namespace detail

template <typename CompletionToken = asio::use_awaitable_t<>>
auto WaitAsync(CancellationToken token, CompletionToken&& completion = CompletionToken{}) {
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, CancellationToken t) {
        detail::StartTokenWait(t, std::make_shared<detail::PendingWait<>>(std::move(handler)));
      },
      completion, std::move(token));
}

// Waits `delay` on a timer of the handler's executor: void(error_code), with
// operation_aborted when `token` fires first or the operation is cancelled
// through its slot.
template <typename CompletionToken = asio::use_awaitable_t<>>
auto DelayAsync(std::chrono::steady_clock::duration delay, CancellationToken token = {},
                CompletionToken&& completion = CompletionToken{}) {
  return asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, std::chrono::steady_clock::duration d, CancellationToken t) {
        auto timer = std::make_shared<asio::steady_timer>(
            asio::get_associated_executor(handler, asio::system_executor()), d);
        timer->async_wait(WithCancellation(std::move(t), asio::consign(std::move(handler), timer)));
      },
      completion, delay, std::move(token));
}

// Waits `delay` on the coroutine's executor; throws the cancellation error when
// `token` fires first.
inline asio::awaitable<void> Delay(std::chrono::steady_clock::duration delay,
                                   CancellationToken token = {}) {
  return DelayAsync(delay, std::move(token), asio::use_awaitable);
}

}  // namespace trd::base

namespace boost::asio {

template <typename InnerToken, typename... Signatures>
struct async_result<trd::base::CancelledBy<InnerToken>, Signatures...> {
  template <typename Initiation, typename RawToken, typename... Args>
  static auto initiate(Initiation&& initiation, RawToken&& token, Args&&... args) {
    return async_initiate<InnerToken, Signatures...>(
        trd::base::detail::CancelBoundInitiation<std::decay_t<Initiation>>{
            std::forward<Initiation>(initiation), std::move(token.token)},
        token.inner, std::forward<Args>(args)...);
  }
};

template <typename Handler, typename Executor>
struct associated_executor<trd::base::detail::CancelBoundHandler<Handler>, Executor> {
  using type = associated_executor_t<Handler, Executor>;
  static type get(const trd::base::detail::CancelBoundHandler<Handler>& h,
                  const Executor& ex = Executor()) noexcept {
    return get_associated_executor(h.handler_, ex);
  }
};

template <typename Handler, typename Allocator>
struct associated_allocator<trd::base::detail::CancelBoundHandler<Handler>, Allocator> {
  using type = associated_allocator_t<Handler, Allocator>;
  static type get(const trd::base::detail::CancelBoundHandler<Handler>& h,
                  const Allocator& a = Allocator()) noexcept {
    return get_associated_allocator(h.handler_, a);
  }
};

}  // namespace boost::asio

#endif  // TRD_BASE_ASIO_CANCELLATION_H_
