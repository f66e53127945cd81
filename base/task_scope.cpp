#include "base/task_scope.h"

#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trd::base {

// The failures of a scope's children, shared with every running child so that a child that
// ends after its scope was destroyed still reports to someone.
struct TaskScope::Failures {
  FailureHandler handler;
  std::mutex mu;
  std::exception_ptr first;  // kept for StopAsync when there is no handler

  void Add(std::exception_ptr e) {
    if (handler) {
      handler(std::move(e));
      return;
    }
    {
      std::lock_guard lock(mu);
      if (!first) {
        first = std::move(e);
        return;
      }
    }
    std::string what = "unknown failure";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    std::fprintf(stderr, "A child task failed after another had failed: %s\n", what.c_str());
  }
};

TaskScope::TaskScope(boost::asio::any_io_executor executor, const CancellationToken& parent,
                     FailureHandler on_failure)
    : executor_(std::move(executor)),
      source_(CancellationSource::CreateLinked({parent})),
      failures_(std::make_shared<Failures>()) {
  failures_->handler = std::move(on_failure);
}

TaskScope::~TaskScope() { source_.Cancel(); }

boost::asio::awaitable<void> TaskScope::Guarded(boost::asio::awaitable<void> child,
                                                std::shared_ptr<Failures> failures) {
  std::exception_ptr failure;
  try {
    co_await std::move(child);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !IsCancellation(failure)) failures->Add(std::move(failure));
}

void TaskScope::Start(boost::asio::awaitable<void> child) {
  std::lock_guard lock(mu_);
  if (stopping_) throw std::logic_error("TaskScope::Start after StopAsync");
  children_.push_back(StartTask(executor_, Guarded(std::move(child), failures_)));
}

boost::asio::awaitable<void> TaskScope::StopAsync() {
  std::vector<Task<>> children;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    children.swap(children_);
  }
  source_.Cancel();
  for (const Task<>& child : children) {
    // Guarded children never fail, and this wait has no cancellation of its own.
    auto [ec] = co_await child.WaitAsync({}, boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)ec;
  }
  std::exception_ptr first;
  {
    std::lock_guard lock(failures_->mu);
    first = std::exchange(failures_->first, nullptr);
  }
  if (first) std::rethrow_exception(first);
}

}  // namespace trd::base
