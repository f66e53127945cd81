// The daemon's service host: long-running parts started one after another in registration
// order and stopped in the reverse order within one time limit.
//
// A part is an `IHostedService`. Most are `BackgroundService`s: their start begins one
// background operation, `ExecuteAsync(stopping)`, and their stop fires `stopping` and waits for
// the operation to end. An operation that ends with a failure other than its own cancellation
// makes the host request the stop of the whole daemon (and `HostExit::Code` answer 1).
//
// Parts are held by shared_ptr, and a running operation holds its part, so a part that the
// stop gives up on after the time limit is never destroyed under its operation.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/task.h"
#include "daemon/host/logging/logger.h"

namespace trd::daemon::host {

namespace asio = boost::asio;

class IHostedService {
 public:
  virtual ~IHostedService() = default;
  // The part's type name, for the host's log entries.
  virtual std::string_view Name() const = 0;
  // `cancel` fires when the start is to be abandoned.
  virtual asio::awaitable<void> StartAsync(base::CancellationToken cancel) = 0;
  // `cancel` fires when the stop's time limit has run out.
  virtual asio::awaitable<void> StopAsync(base::CancellationToken cancel) = 0;
};

class BackgroundService : public IHostedService,
                          public std::enable_shared_from_this<BackgroundService> {
 public:
  explicit BackgroundService(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  ~BackgroundService() override;

  // Begins the background operation and returns once it has had its first turn. A failure of
  // the operation before its first suspension fails the start instead.
  asio::awaitable<void> StartAsync(base::CancellationToken cancel) override;
  // Fires the stopping signal, then waits until the operation has ended or `cancel` fires.
  asio::awaitable<void> StopAsync(base::CancellationToken cancel) override;

  // Fires the stopping signal without waiting (the host's disposal of unstopped parts).
  void CancelExecution() { stopping_.Cancel(); }
  // The operation as started; an empty (completed) task before the start.
  base::Task<> ExecuteTask() const;
  // Whether the operation ended with a failure other than the cancellation its stopping
  // signal asked for. An operation that never started, completed or was cancelled by its
  // stop counts as no failure.
  bool Failed() const;
  std::exception_ptr Failure() const;

  const asio::any_io_executor& Executor() const { return executor_; }

  // Called once, on the operation's thread, when the operation ends with a failure other
  // than its own cancellation. The host sets it before the start.
  void OnFailed(std::function<void(std::exception_ptr)> callback);

 protected:
  virtual asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) = 0;

 private:
  static asio::awaitable<void> Run(std::shared_ptr<BackgroundService> self,
                                   base::CancellationToken stopping);

  asio::any_io_executor executor_;
  base::CancellationSource stopping_;
  mutable std::mutex mutex_;
  base::Task<> task_;
  bool started_ = false;
  // The thread inside `StartAsync`'s start of the operation, while it is there.
  std::thread::id starting_on_;
  std::exception_ptr start_failure_;
  std::function<void(std::exception_ptr)> on_failed_;
};

struct HostExit {
  // 1 when a background part's operation ended with a failure, else 0.
  static int Code(const std::vector<std::shared_ptr<IHostedService>>& parts);
};

class ServiceHost {
 public:
  static constexpr std::chrono::seconds kStopLimit{30};
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.ServiceHost";

  ServiceHost(asio::any_io_executor executor, logging::Logger logger);
  // Cancels the background operations of parts started and never stopped.
  ~ServiceHost();
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Registers a part; parts start in the order they are added. Only before `StartAsync`.
  void Add(std::shared_ptr<IHostedService> part);
  const std::vector<std::shared_ptr<IHostedService>>& Parts() const { return parts_; }

  // Starts the parts one after another, each start awaited. A start that fails ends the
  // sequence and its failure passes to the caller; a stop request ends it quietly.
  asio::awaitable<void> StartAsync();
  // Requests the stop; any thread, any number of times, same effect as once.
  void RequestStop() { stop_->Request(); }
  // The same, as a function that stays safe to call after the host is gone (for signal
  // handlers and other callbacks that may run late).
  std::function<void()> StopRequester() const;
  base::CancellationToken Stopping() const { return stop_->source.Token(); }
  // Completes once a stop was requested.
  asio::awaitable<void> WaitForStopRequestAsync();
  // Stops the started parts in reverse order within `limit` counted from the stop request.
  // Every part is asked even when one fails; the first failure is then raised.
  asio::awaitable<void> StopAsync(std::chrono::steady_clock::duration limit = kStopLimit);

 private:
  // Shared with the watchers of the background operations and with stop requesters, which
  // may outlive the host.
  struct StopState {
    base::CancellationSource source;
    std::mutex mutex;
    std::chrono::steady_clock::time_point requested_at{};
    void Request();
    std::chrono::steady_clock::time_point RequestedAt();
  };

  asio::any_io_executor executor_;
  logging::Logger logger_;
  std::vector<std::shared_ptr<IHostedService>> parts_;
  size_t started_ = 0;
  bool stopped_ = false;
  std::shared_ptr<StopState> stop_ = std::make_shared<StopState>();
};

}  // namespace trd::daemon::host
