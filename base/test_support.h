// Test helpers for the kit's tests: an io_context run by real threads, and a
// way to run a coroutine on it and wait for its outcome with a generous bound.
#ifndef TRD_BASE_TEST_SUPPORT_H_
#define TRD_BASE_TEST_SUPPORT_H_

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/cancellation.h"
#include "base/test_wait.h"

namespace trd::base::testing {

class IoThreads {
 public:
  explicit IoThreads(int threads = 2) : work_(io_.get_executor()) {
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~IoThreads() {
    // A timed cancellation may be posting into this loop right now.
    CancellationSource::DrainTimer();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }
  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  int threads() const { return static_cast<int>(threads_.size()); }

  // Starts `op` (an awaitable, or a function returning one, which is kept alive
  // until the coroutine ends: a coroutine lambda's captures live in the lambda)
  // on the pool and returns its future.
  template <typename Op>
  auto Start(Op op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
  }

  // Runs `op` to its end and returns its value (rethrows its exception). Throws
  // if it hangs.
  template <typename Op>
  auto Run(Op op) {
    auto f = Start(std::move(op));
    if (f.wait_for(kGenerous) != std::future_status::ready) {
      throw std::runtime_error("operation did not end");
    }
    return f.get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <typename T>
bool Ready(const std::future<T>& f, std::chrono::milliseconds wait = kGenerous) {
  return f.wait_for(wait) == std::future_status::ready;
}

}  // namespace trd::base::testing

#endif  // TRD_BASE_TEST_SUPPORT_H_
