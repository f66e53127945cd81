#include "base/cancellation.h"

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/system/system_error.hpp>

#include "base/serial_queue.h"

namespace trd::base {

boost::system::error_code CancelledError() {
  return boost::system::error_code(ECANCELED, boost::system::system_category());
}

bool IsCancellation(const boost::system::error_code& ec) {
  return ec == boost::system::errc::operation_canceled;
}

bool IsCancellation(const std::exception& e) {
  if (auto* b = dynamic_cast<const boost::system::system_error*>(&e))
    return IsCancellation(b->code());
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
    return s->code() == std::errc::operation_canceled;
  }
  return false;
}

bool IsCancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return IsCancellation(ex);
  } catch (...) {
    return false;
  }
}

void ThrowCancelled() { throw boost::system::system_error(CancelledError()); }

namespace detail {

// The shared state of one source. Callbacks are kept by id; Cancel() takes them
// out one at a time and runs each without the lock, noting which one is running
// and on which thread, so that a disposal can wait for exactly that callback.
class CancellationState {
 public:
  bool IsCancelled() const {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  bool Cancel() {
    std::unique_lock lock(mu_);
    if (cancelled_) return false;
    cancelled_ = true;
    running_thread_ = std::this_thread::get_id();
    // Later registrations first, as with stacked cleanups.
    while (!callbacks_.empty()) {
      auto it = std::prev(callbacks_.end());
      running_id_ = it->first;
      std::function<void()> fn = std::move(it->second);
      callbacks_.erase(it);
      lock.unlock();
      fn();
      fn = nullptr;  // release what the callback holds before the next one
      lock.lock();
      running_id_ = 0;
      done_.notify_all();
    }
    running_thread_ = {};
    return true;
  }

  // Returns 0 when the callback ran at once (cancellation already requested).
  std::uint64_t Add(std::function<void()>& fn) {
    {
      std::lock_guard lock(mu_);
      if (!cancelled_) {
        const std::uint64_t id = next_id_++;
        callbacks_.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  bool Remove(std::uint64_t id) {
    std::unique_lock lock(mu_);
    if (callbacks_.erase(id) != 0) return true;
    if (running_id_ == id && running_thread_ != std::this_thread::get_id()) {
      done_.wait(lock, [&] { return running_id_ != id; });
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable done_;
  bool cancelled_ = false;
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_id_ = 1;
  std::uint64_t running_id_ = 0;
  std::thread::id running_thread_;
};

namespace {

// The one timer thread of timed sources. Never destroyed, so a source that
// outlives static destruction can still cancel its timer safely.
SerialQueue& TimerQueue() {
  static SerialQueue* queue = new SerialQueue("trd-cancel-tmr");
  return *queue;
}

}  // namespace
}  // namespace detail

// ---------------------------------------------------------------------------

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  if (this != &other) {
    Dispose();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancellationRegistration::~CancellationRegistration() { Dispose(); }

bool CancellationRegistration::Dispose() {
  auto state = std::move(state_);
  const std::uint64_t id = std::exchange(id_, 0);
  if (!state || id == 0) return false;
  return state->Remove(id);
}

// ---------------------------------------------------------------------------

bool CancellationToken::IsCancellationRequested() const { return state_ && state_->IsCancelled(); }

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) ThrowCancelled();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
  if (!state_ || !callback) return {};
  const std::uint64_t id = state_->Add(callback);
  if (id == 0) return {};
  return CancellationRegistration(state_, id);
}

// ---------------------------------------------------------------------------

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

CancellationSource::CancellationSource(Clock::duration delay) : CancellationSource() {
  CancelAfter(delay);
}

CancellationSource::CancellationSource(CancellationSource&& other) noexcept
    : state_(std::move(other.state_)),
      links_(std::move(other.links_)),
      timer_(std::exchange(other.timer_, 0)) {}

CancellationSource& CancellationSource::operator=(CancellationSource&& other) noexcept {
  if (this != &other) {
    Detach();
    state_ = std::move(other.state_);
    links_ = std::move(other.links_);
    timer_ = std::exchange(other.timer_, 0);
  }
  return *this;
}

CancellationSource::~CancellationSource() { Detach(); }

void CancellationSource::Detach() {
  links_.clear();  // each registration waits for a parent's callback in progress
  if (timer_ != 0) {
    detail::TimerQueue().Cancel(timer_);
    timer_ = 0;
  }
}

CancellationSource CancellationSource::CreateLinked(
    std::initializer_list<CancellationToken> parents) {
  return CreateLinked(std::span<const CancellationToken>(parents.begin(), parents.size()));
}

CancellationSource CancellationSource::CreateLinked(std::span<const CancellationToken> parents) {
  CancellationSource source;
  std::weak_ptr<detail::CancellationState> weak = source.state_;
  for (const auto& parent : parents) {
    if (!parent.CanBeCanceled()) continue;
    source.links_.push_back(parent.Register([weak] {
      if (auto state = weak.lock()) state->Cancel();
    }));
    if (source.IsCancellationRequested()) break;
  }
  return source;
}

CancellationSource CancellationSource::CreateLinked(const CancellationToken& parent,
                                                    Clock::duration delay) {
  CancellationSource source = CreateLinked({parent});
  source.CancelAfter(delay);
  return source;
}

void CancellationSource::DrainTimer() { detail::TimerQueue().Drain(); }

bool CancellationSource::IsCancellationRequested() const { return state_ && state_->IsCancelled(); }

bool CancellationSource::Cancel() { return state_ && state_->Cancel(); }

void CancellationSource::CancelAfter(Clock::duration delay) {
  if (!state_ || state_->IsCancelled()) return;
  auto& queue = detail::TimerQueue();
  if (timer_ != 0) queue.Cancel(timer_);
  std::weak_ptr<detail::CancellationState> weak = state_;
  timer_ = queue.PostAfter(delay, [weak] {
    if (auto state = weak.lock()) state->Cancel();
  });
}

}  // namespace trd::base
