#include "daemon/host/service_host.h"

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {

namespace {
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
}

BackgroundService::~BackgroundService() = default;

asio::awaitable<void> BackgroundService::Run(std::shared_ptr<BackgroundService> self,
                                             base::CancellationToken stopping) {
  try {
    co_await self->ExecuteAsync(stopping);
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    bool asked = base::IsCancellation(failure) && stopping.IsCancellationRequested();
    std::function<void(std::exception_ptr)> on_failed;
    {
      std::lock_guard lock(self->mutex_);
      // Still inside the start's own call on this thread: the operation failed before its
      // first suspension, which is a failed start, not a failure of a running part.
      if (self->starting_on_ == std::this_thread::get_id()) {
        self->start_failure_ = failure;
        throw;
      }
      on_failed = self->on_failed_;
    }
    if (!asked && on_failed) on_failed(failure);
    throw;
  }
}

void BackgroundService::OnFailed(std::function<void(std::exception_ptr)> callback) {
  std::lock_guard lock(mutex_);
  on_failed_ = std::move(callback);
}

asio::awaitable<void> BackgroundService::StartAsync(base::CancellationToken) {
  {
    std::lock_guard lock(mutex_);
    if (started_) co_return;
    started_ = true;
    starting_on_ = std::this_thread::get_id();
  }
  // Started without the lock: on the executor's own thread the operation runs at once up to
  // its first suspension, and one that fails before it records its failure, which takes the
  // lock.
  base::Task<> task = base::StartTask(executor_, Run(shared_from_this(), stopping_.Token()));
  std::exception_ptr start_failure;
  {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    starting_on_ = {};
    start_failure = start_failure_;
  }
  // What failed before it ever waited (a socket that can't be made) fails the start.
  if (start_failure) std::rethrow_exception(start_failure);
  // Give the operation its first turn before the next part starts.
  co_await asio::post(executor_, asio::use_awaitable);
}

asio::awaitable<void> BackgroundService::StopAsync(base::CancellationToken cancel) {
  stopping_.Cancel();
  base::Task<> task = ExecuteTask();
  co_await task.WaitAsync(cancel, kNoThrow);
}

base::Task<> BackgroundService::ExecuteTask() const {
  std::lock_guard lock(mutex_);
  return task_;
}

std::exception_ptr BackgroundService::Failure() const {
  base::Task<> task = ExecuteTask();
  if (!task.IsDone() || !task.IsFaulted()) return nullptr;
  if (task.IsCancelled() && stopping_.IsCancellationRequested()) return nullptr;
  return task.Error();
}

bool BackgroundService::Failed() const { return Failure() != nullptr; }

int HostExit::Code(const std::vector<std::shared_ptr<IHostedService>>& parts) {
  for (const auto& part : parts) {
    auto* background = dynamic_cast<BackgroundService*>(part.get());
    if (background != nullptr && background->Failed()) return 1;
  }
  return 0;
}

ServiceHost::ServiceHost(asio::any_io_executor executor, logging::Logger logger)
    : executor_(std::move(executor)), logger_(std::move(logger)) {}

ServiceHost::~ServiceHost() {
  for (size_t i = started_; i-- > 0;) {
    if (auto* background = dynamic_cast<BackgroundService*>(parts_[i].get())) {
      background->CancelExecution();
    }
  }
}

void ServiceHost::Add(std::shared_ptr<IHostedService> part) {
  if (part == nullptr) throw interop::ArgumentException("part");
  if (started_ > 0) throw interop::InvalidOperationException("The host has started.");
  parts_.push_back(std::move(part));
}

void ServiceHost::StopState::Request() {
  {
    std::lock_guard lock(mutex);
    if (requested_at == std::chrono::steady_clock::time_point{}) {
      requested_at = std::chrono::steady_clock::now();
    }
  }
  source.Cancel();
}

std::chrono::steady_clock::time_point ServiceHost::StopState::RequestedAt() {
  std::lock_guard lock(mutex);
  return requested_at;
}

std::function<void()> ServiceHost::StopRequester() const {
  return [stop = stop_] { stop->Request(); };
}

asio::awaitable<void> ServiceHost::StartAsync() {
  for (size_t i = started_; i < parts_.size(); ++i) {
    if (stop_->source.IsCancellationRequested()) break;
    const auto& part = parts_[i];
    started_ = i + 1;  // a part whose start fails counts as started: it is stopped too
    if (auto* background = dynamic_cast<BackgroundService*>(part.get())) {
      // Holds neither the part nor the host: a failure late in a stop finds both gone.
      background->OnFailed([stop = stop_, logger = logger_,
                            name = std::string(part->Name())](std::exception_ptr failure) {
        logger.Write(logging::LogLevel::Error,
                     name +
                         "'s background operation failed; the daemon stops, for launchd to "
                         "start it again.",
                     failure);
        stop->Request();
      });
    }
    co_await part->StartAsync(Stopping());
  }
  std::string names;
  for (size_t i = 0; i < started_; ++i) {
    if (i > 0) names += ", ";
    names += parts_[i]->Name();
  }
  logger_.Write(
      logging::LogLevel::Information, 0,
      "Long-running parts started: " + (names.empty() ? std::string("none") : names) + ".");
}

asio::awaitable<void> ServiceHost::WaitForStopRequestAsync() {
  co_await base::WaitAsync(Stopping(), kNoThrow);
}

asio::awaitable<void> ServiceHost::StopAsync(std::chrono::steady_clock::duration limit) {
  RequestStop();
  if (stopped_) co_return;
  stopped_ = true;
  std::chrono::steady_clock::time_point requested_at = stop_->RequestedAt();
  auto left = limit - (std::chrono::steady_clock::now() - requested_at);
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  base::CancellationSource time_limit(left);
  logger_.Write(logging::LogLevel::Information, 0, "Stopping the long-running parts.");
  std::exception_ptr first_failure;
  for (size_t i = started_; i-- > 0;) {
    const auto& part = parts_[i];
    try {
      co_await part->StopAsync(time_limit.Token());
    } catch (...) {
      logger_.Write(logging::LogLevel::Error, std::string(part->Name()) + " failed to stop.",
                    std::current_exception());
      if (!first_failure) first_failure = std::current_exception();
    }
  }
  if (time_limit.IsCancellationRequested()) {
    logger_.Write(logging::LogLevel::Warning, 0,
                  "Some parts hadn't stopped when the time limit ran out; they were left running.");
  }
  if (first_failure) std::rethrow_exception(first_failure);
  logger_.Write(logging::LogLevel::Information, 0, "Every long-running part stopped.");
}

}  // namespace trd::daemon::host
