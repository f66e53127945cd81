// Cooperative cancellation: a source that cancels once, tokens that observe it,
// and registrations of callbacks that run when it cancels.
//
// Nothing here depends on an event loop, so the agent and the indicator use the
// same types as the daemon. The bridge into Asio's per-operation cancellation
// lives in base/asio_cancellation.h.
#ifndef TRD_BASE_CANCELLATION_H_
#define TRD_BASE_CANCELLATION_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>

namespace trd::base {

namespace detail {
class CancellationState;
}  // namespace detail

// The error code every cancelled wait of this kit completes with: ECANCELED, which
// is also what Asio reports as boost::asio::error::operation_aborted.
boost::system::error_code CancelledError();

// Whether a failure is a cancellation: a boost::system::system_error or
// std::system_error carrying ECANCELED.
bool IsCancellation(const boost::system::error_code& ec);
bool IsCancellation(const std::exception& e);
bool IsCancellation(const std::exception_ptr& e);

// Throws boost::system::system_error(CancelledError()).
[[noreturn]] void ThrowCancelled();

// A callback registered on a token. Destroying (or Dispose()-ing) it removes the
// callback; if the callback is running on another thread at that moment, the
// disposal waits until it has returned, so after disposal the callback never runs
// and is not running. Disposing it from inside its own callback returns at once.
class [[nodiscard]] CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration();

  // Removes the callback (see above). Returns true when it was removed before it
  // ran; false when it has run, was running, or nothing was registered.
  bool Dispose();

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::shared_ptr<detail::CancellationState> state_;
  std::uint64_t id_ = 0;
};

// A cheap, copyable view of a source's cancellation. A default-constructed token
// (or None()) never cancels.
class CancellationToken {
 public:
  CancellationToken() = default;
  static CancellationToken None() { return {}; }

  bool IsCancellationRequested() const;
  // False only for a token without a source.
  bool CanBeCanceled() const { return state_ != nullptr; }
  // Throws the cancellation error (ThrowCancelled) when cancellation is requested.
  void ThrowIfCancellationRequested() const;

  // Registers a callback that runs once, when the source cancels, on the thread
  // that cancels (for a timed source, the timer thread). When cancellation was
  // already requested, the callback runs right away on the calling thread.
  // Callbacks must not throw and should be short: they typically post work to a
  // queue or wake a waiter. On a token that cannot cancel this does nothing.
  CancellationRegistration Register(std::function<void()> callback) const;

  friend bool operator==(const CancellationToken& a, const CancellationToken& b) {
    return a.state_ == b.state_;
  }

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancellationState> state_;
};

// The owner of a cancellation. Cancel() requests it once (later calls and
// concurrent calls do nothing more) and runs the registered callbacks on the
// calling thread, the latest registration first. Destroying the source does not cancel it: it only
// detaches it from its parents and stops its timer; tokens handed out stay valid.
//
// Timed cancellation runs on one process-wide timer thread ("trd-cancel-tmr",
// a SerialQueue on CLOCK_MONOTONIC), so it works with or without an event loop;
// the callbacks of a timed cancellation run on that thread.
class CancellationSource {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC on Linux

  CancellationSource();
  // A source that cancels itself once `delay` has passed.
  explicit CancellationSource(Clock::duration delay);
  CancellationSource(CancellationSource&& other) noexcept;
  CancellationSource& operator=(CancellationSource&& other) noexcept;
  CancellationSource(const CancellationSource&) = delete;
  CancellationSource& operator=(const CancellationSource&) = delete;
  ~CancellationSource();

  // A source that cancels when any of `parents` does (at once, when one already
  // has). Tokens that cannot cancel are ignored.
  static CancellationSource CreateLinked(std::initializer_list<CancellationToken> parents);
  static CancellationSource CreateLinked(std::span<const CancellationToken> parents);
  // A source linked to `parent` that also cancels itself once `delay` has passed:
  // the usual "the caller's cancellation or a time limit".
  static CancellationSource CreateLinked(const CancellationToken& parent, Clock::duration delay);

  CancellationToken Token() const { return CancellationToken(state_); }
  bool IsCancellationRequested() const;

  // Requests cancellation. Returns true for the call that did it.
  bool Cancel();
  // (Re)arms the timer: cancels once `delay` has passed from now, replacing any
  // earlier time. Does nothing once cancellation was requested.
  void CancelAfter(Clock::duration delay);

  // Waits until a timed cancellation that is running now on the timer thread has
  // returned from its callbacks. For an orderly shutdown: once the sources are
  // gone, call it before destroying an event loop that those callbacks post to.
  static void DrainTimer();

 private:
  void Detach();

  std::shared_ptr<detail::CancellationState> state_;
  std::vector<CancellationRegistration> links_;
  std::uint64_t timer_ = 0;  // the scheduled item on the timer thread, 0 for none
};

}  // namespace trd::base

#endif  // TRD_BASE_CANCELLATION_H_
