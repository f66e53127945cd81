// The daemon's protocol end of "helper.sock" once the listener has admitted an
// agent: the handshake, then the agent's messages, checked, handed on one at a
// time and in order, with the liveness window that only `health` renews.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/ipc/frame_stream.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/helper_messages.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {

enum class HelperEndReason : int32_t {
  Closed = 0,
  Hung = 1,
  ProtocolViolation = 2,
  Disconnected = 3,
  FramesStopped = 4,  // given by the supervisor's frame watch, never by ReadAsync
};
std::string_view LogName(HelperEndReason reason);

struct HelperEnd {
  HelperEndReason Reason = HelperEndReason::Closed;
  std::exception_ptr Error;
};

struct HelperChannel {
  using Clock = std::chrono::steady_clock;
  using OnMessage = std::function<boost::asio::awaitable<void>(const pb::HelperToService&,
                                                               base::CancellationToken)>;

  static constexpr Clock::duration kHandshakeTimeout = trd::ipc::IpcLimits::handshakeTimeout;
  static constexpr Clock::duration kLivenessTimeout = trd::ipc::IpcLimits::helperLivenessTimeout;
  static constexpr int32_t kReadMaxBytes =
      static_cast<int32_t>(trd::ipc::IpcLimits::helperToServiceMaxBytes);

  template <class Stream>
  static boost::asio::awaitable<HelperAccept> AcceptAsync(Stream& input, Stream& output,
                                                          std::function<CallerCheck()> check_caller,
                                                          Clock::duration timeout,
                                                          base::CancellationToken token) {
    co_return co_await Handshake::AcceptAsync(IpcChannel::Helper, input, output,
                                              std::move(check_caller), timeout, std::move(token));
  }

  // Reads until the connection ends. `on_message` is awaited before the next
  // frame is read. The time it takes counts against the liveness window.
  template <class Stream>
  static boost::asio::awaitable<HelperEnd> ReadAsync(Stream& input, OnMessage on_message,
                                                     Clock::duration liveness_timeout,
                                                     base::CancellationToken token) {
    if (!on_message) throw host::interop::ArgumentException("onMessage");
    Clock::time_point last_health = Clock::now();
    for (;;) {
      Clock::duration remaining = liveness_timeout - (Clock::now() - last_health);
      if (remaining <= Clock::duration::zero()) co_return HelperEnd{HelperEndReason::Hung, nullptr};
      std::optional<pb::HelperToService> message;
      std::exception_ptr failure;
      try {
        base::CancellationSource window = base::CancellationSource::CreateLinked(token, remaining);
        message = co_await FrameStream::ReadAsync<pb::HelperToService>(input, kReadMaxBytes,
                                                                       window.Token());
      } catch (...) {
        failure = std::current_exception();
      }
      if (failure) co_return ReadFailure(failure, token);
      if (!message) co_return HelperEnd{HelperEndReason::Closed, nullptr};
      if (!HelperMessages::InRange(*message)) {
        co_return HelperEnd{HelperEndReason::ProtocolViolation, nullptr};
      }
      if (message->has_health()) last_health = Clock::now();
      co_await on_message(*message, token);
    }
  }

 private:
  // A failure of the frame read: the window running out is Hung, a protocol
  // breach ProtocolViolation, a socket failure Disconnected; the caller's own
  // cancellation and anything else are raised.
  static HelperEnd ReadFailure(const std::exception_ptr& failure,
                               const base::CancellationToken& token);
};

}  // namespace trd::daemon::ipc
