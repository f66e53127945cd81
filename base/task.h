// A started operation: a coroutine that runs on its executor by itself and keeps
// its outcome, so that several parties can learn when it has ended without
// owning or cancelling it.
//
// Used for background operations (a service's ExecuteAsync, whose outcome the
// host inspects after the stop) and for waits that must survive a wake-up of a
// loop (started once, awaited again and again through WaitAsync, renewed only
// when they have ended). Cancelling a WaitAsync cancels the wait, never the
// operation: an operation is cancelled through the CancellationToken it was
// given when it was started.
#ifndef TRD_BASE_TASK_H_
#define TRD_BASE_TASK_H_

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "base/cancellation.h"
#include "base/pending_wait.h"

namespace trd::base {

template <typename T = void>
class Task {
  using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;

 public:
  // A task that has already completed successfully (for T = void), as a
  // placeholder before the first real one. For other T it holds no value.
  Task() = default;

  bool IsDone() const { return !state_ || state_->IsDone(); }
  // Ended with an exception (the cancellation error included).
  bool IsFaulted() const { return Error() != nullptr; }
  // Ended with the cancellation error.
  bool IsCancelled() const { return IsFaulted() && IsCancellation(Error()); }
  std::exception_ptr Error() const {
    if (!state_) return nullptr;
    std::lock_guard lock(state_->mu);
    return state_->error;
  }

  // The outcome of an ended task: rethrows its exception, else gives its value.
  // Throws std::logic_error when it has not ended.
  decltype(auto) Result() const {
    if constexpr (std::is_void_v<T>) {
      if (!state_) return;
      Rethrow();
    } else {
      if (!state_) throw std::logic_error("Task has no operation");
      Rethrow();
      return static_cast<const T&>(*state_->value);
    }
  }

  // Completes (void(error_code)) once the task has ended, whatever its outcome;
  // with the cancellation error when this wait is cancelled (the task goes on).
  template <typename CompletionToken = boost::asio::use_awaitable_t<>>
  auto WaitAsync(CancellationToken token = {},
                 CompletionToken&& completion = CompletionToken{}) const {
    return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
        [state = state_](auto handler, CancellationToken t) {
          using Node = detail::PendingWait<>;
          auto node = std::make_shared<Node>(std::move(handler));
          if (!state) {
            node->Complete({});
            return;
          }
          state->StartWait(node, t);
        },
        completion, std::move(token));
  }

  friend bool operator==(const Task& a, const Task& b) { return a.state_ == b.state_; }

  template <typename U>
  friend Task<U> StartTask(const boost::asio::any_io_executor& executor,
                           boost::asio::awaitable<U> operation);

 private:
  struct State : std::enable_shared_from_this<State> {
    bool IsDone() const {
      std::lock_guard lock(mu);
      return done;
    }

    void Finish(std::exception_ptr e, std::optional<Stored> v) {
      std::deque<std::shared_ptr<detail::PendingWait<>>> woken;
      {
        std::lock_guard lock(mu);
        done = true;
        error = std::move(e);
        value = std::move(v);
        woken.swap(waiters);
      }
      for (auto& w : woken) w->Complete({});
    }

    void StartWait(const std::shared_ptr<detail::PendingWait<>>& node,
                   const CancellationToken& token) {
      auto self = this->shared_from_this();  // see BoundedChannel: outlive the initiation
      detail::ArmCancellation(self, node, token);
      boost::system::error_code ec;
      {
        std::lock_guard lock(mu);
        if (!done) {
          if (!token.IsCancellationRequested()) {
            waiters.push_back(node);
            return;
          }
          ec = CancelledError();
        }
      }
      node->Complete(ec);
    }

    void Abandon(const std::shared_ptr<detail::PendingWait<>>& node) {
      bool removed = false;
      {
        std::lock_guard lock(mu);
        for (auto it = waiters.begin(); it != waiters.end(); ++it) {
          if (*it == node) {
            waiters.erase(it);
            removed = true;
            break;
          }
        }
      }
      if (removed) node->Complete(CancelledError());
    }

    mutable std::mutex mu;
    bool done = false;
    std::exception_ptr error;
    std::optional<Stored> value;
    std::deque<std::shared_ptr<detail::PendingWait<>>> waiters;
  };

  void Rethrow() const {
    std::lock_guard lock(state_->mu);
    if (!state_->done) throw std::logic_error("Task has not ended");
    if (state_->error) std::rethrow_exception(state_->error);
  }

  std::shared_ptr<State> state_;
};

// Starts `operation` on `executor` (it first runs when the executor gets to it,
// never inline) and returns its Task.
template <typename T>
Task<T> StartTask(const boost::asio::any_io_executor& executor,
                  boost::asio::awaitable<T> operation) {
  Task<T> task;
  task.state_ = std::make_shared<typename Task<T>::State>();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(executor, std::move(operation),
                          [state = task.state_](std::exception_ptr e) {
                            std::optional<bool> ok;
                            if (!e) ok = true;
                            state->Finish(std::move(e), ok);
                          });
  } else {
    boost::asio::co_spawn(executor, std::move(operation),
                          [state = task.state_](std::exception_ptr e, T value) {
                            if (e) {
                              state->Finish(std::move(e), std::nullopt);
                            } else {
                              state->Finish(nullptr, std::optional<T>(std::move(value)));
                            }
                          });
  }
  return task;
}

}  // namespace trd::base

#endif  // TRD_BASE_TASK_H_
