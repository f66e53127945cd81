#include "daemon/supervision/supervised_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/first_of.h"
#include "base/task.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::InvalidOperationException;

namespace {

// The innermost cause of a failure.
std::exception_ptr Innermost(std::exception_ptr e) {
  for (;;) {
    try {
      std::rethrow_exception(e);
    } catch (const std::nested_exception& nested) {
      if (!nested.nested_ptr()) return e;
      e = nested.nested_ptr();
    } catch (...) {
      return e;
    }
  }
}

asio::awaitable<void> Rethrow(std::exception_ptr failure, base::CancellationToken) {
  std::rethrow_exception(failure);
  co_return;
}

}  // namespace

SupervisorRun FailedRun(std::exception_ptr failure) {
  return [failure](base::CancellationToken token) { return Rethrow(failure, std::move(token)); };
}

asio::awaitable<void> RunBesideListenerAsync(asio::any_io_executor executor,
                                             std::shared_ptr<ipc::SocketListener> listener,
                                             SupervisorRun run, base::CancellationToken stopping,
                                             std::function<void(std::exception_ptr)> socket_stopped,
                                             std::string stopped_text) {
  std::exception_ptr failure;
  bool socket_stopped_first = false;
  std::exception_ptr accept_error;
  try {
    auto scope = base::CancellationSource::CreateLinked({stopping});
    base::Task<> running = base::StartTask(executor, run(scope.Token()));
    base::Task<> accepting = base::StartTask(executor, listener->WaitAsync());
    asio::awaitable<void> run_ended = running.WaitAsync();
    asio::awaitable<void> accept_ended = accepting.WaitAsync();
    std::size_t first = co_await base::FirstOf(std::move(run_ended), std::move(accept_ended));
    if (first == 1 || (accepting.IsDone() && !running.IsDone())) {
      socket_stopped_first = true;
      accept_error = accepting.Error();
      scope.Cancel();
      socket_stopped(accept_error ? Innermost(accept_error) : nullptr);
    }
    auto [ec] = co_await running.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
    (void)ec;
    if (running.IsFaulted() &&
        !(base::IsCancellation(running.Error()) && scope.IsCancellationRequested())) {
      failure = running.Error();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await listener->DisposeAsync();
  } catch (...) {
  }
  if (failure) std::rethrow_exception(failure);
  if (socket_stopped_first) {
    if (!accept_error) throw InvalidOperationException(stopped_text);
    try {
      std::rethrow_exception(accept_error);
    } catch (...) {
      std::throw_with_nested(InvalidOperationException(stopped_text));
    }
  }
}

}  // namespace trd::daemon::supervision
