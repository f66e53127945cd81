// A scope of child operations that one owner starts, cancels and awaits together.
//
//   auto watch = std::make_shared<TaskScope>(executor, cancel);
//   watch->Start(WatchFramesAsync(frames, watch));  // a child that may end the scope itself
//   ... co_await ReadAsync(watch->Token()) ...
//   co_await watch->StopAsync();                     // cancels, waits for every child
//
// The scope's token fires when the parent token does, when the owner calls Cancel, or when a
// child cancels the scope (a watch that found what it watches for). StopAsync cancels the scope
// and completes once every child has ended, so no child outlives the step that stopped it.
//
// A child that ends by cancellation ends quietly. Any other failure is handed to the owner:
// with a failure handler (typically the owner's log), to that handler as the child ends; without
// one, StopAsync raises the first such failure once every child has ended (and writes any later
// one of the same scope to standard error, so none goes unseen).
//
// Children that cancel the scope themselves hold it by std::shared_ptr.
#ifndef TRD_BASE_TASK_SCOPE_H_
#define TRD_BASE_TASK_SCOPE_H_

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/task.h"

namespace trd::base {

class TaskScope {
 public:
  // Called once for every child that ends with a failure other than cancellation, on the
  // thread where that child ended. Must not throw.
  using FailureHandler = std::function<void(std::exception_ptr)>;

  TaskScope(boost::asio::any_io_executor executor, const CancellationToken& parent,
            FailureHandler on_failure = nullptr);
  // Cancels the scope. Children still running end on their own; StopAsync is how to wait for
  // them.
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

  CancellationToken Token() const { return source_.Token(); }
  bool IsCancellationRequested() const { return source_.IsCancellationRequested(); }
  // Cancels the scope: its token fires, and with it every child that observes it. Returns true
  // for the call that did it.
  bool Cancel() { return source_.Cancel(); }

  // Starts `child` on the scope's executor (never inline). The child observes the scope through
  // the token it was made with, normally Token(). Throws std::logic_error once StopAsync has
  // begun: a child started then would not be waited for.
  void Start(boost::asio::awaitable<void> child);

  // Cancels the scope and completes once every child has ended; see above for failures. A
  // second call completes at once and raises nothing.
  boost::asio::awaitable<void> StopAsync();

 private:
  struct Failures;

  static boost::asio::awaitable<void> Guarded(boost::asio::awaitable<void> child,
                                              std::shared_ptr<Failures> failures);

  boost::asio::any_io_executor executor_;
  CancellationSource source_;
  std::shared_ptr<Failures> failures_;
  std::mutex mu_;
  std::vector<Task<>> children_;
  bool stopping_ = false;
};

}  // namespace trd::base

#endif  // TRD_BASE_TASK_SCOPE_H_
