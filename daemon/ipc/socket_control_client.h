// The client of "control.sock" that the command line and the updater copy use: one request
// per connection, connected within a time limit to a server that must be root's, then the
// control exchange and the typed answer. `SocketControlRequests::TryOnceAsync` makes one
// attempt of a request and sorts its failures into "not reachable yet" (the caller waits and
// tries again) and final failures with an exit code and a text for the person.
//
// Keys and tokens copied into a request are overwritten with zeros once the exchange is over;
// the caller's own bytes are the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/ipc/control_channel.h"
#include "daemon/ipc/socket_listener.h"

namespace trd::daemon::ipc {

// The client's end of a hold the daemon granted: new sessions stay out until `Release` is
// disposed (`DisposeAsync`), or the daemon ends the hold, which fires `Lost`.
struct AccessKeyScreenHold {
  uint32_t Connected = 0;  // the viewer sessions connected when the hold began
  std::shared_ptr<AccessKeyHoldConnection> Release;
  base::CancellationToken Lost;
  friend bool operator==(const AccessKeyScreenHold&, const AccessKeyScreenHold&) = default;
};
std::string LogText(const AccessKeyScreenHold& hold);

class SocketControlClient {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using Connect =
      std::function<boost::asio::awaitable<UnixSocket>(Duration, base::CancellationToken)>;
  using Key = std::optional<std::span<const uint8_t>>;

  // The daemon's control socket, with the root check of its server.
  SocketControlClient();
  explicit SocketControlClient(Connect connect);

  // How far the latest request got.
  ControlStep Step() const { return step_; }

  // Each answers nothing when the daemon ended the connection without the answer asked for.
  // `timeout` bounds connecting only; the exchange is bounded by `cancel` alone.
  boost::asio::awaitable<std::optional<pb::StatusResponse>> RequestStatusAsync(
      Duration timeout, base::CancellationToken cancel);
  boost::asio::awaitable<std::optional<pb::UpdateHoldResponse>> RequestUpdateHoldAsync(
      Duration timeout, base::CancellationToken cancel);
  // Argument errors before anything is sent: "A registration token is at most 1024 bytes of
  // printable ASCII." (registrationToken), "An access key is 16 bytes." (accessKey), "A key to
  // keep and the key's removal can't both be asked for." (removeAccessKey).
  boost::asio::awaitable<std::optional<pb::EnrollResponse>> RequestEnrollAsync(
      std::string_view registration_token, Key access_key, bool remove_access_key, Duration timeout,
      base::CancellationToken cancel);
  // Sets the key, or removes it with none.
  boost::asio::awaitable<std::optional<pb::AccessKeyResponse>> RequestAccessKeyAsync(
      Key key, Duration timeout, base::CancellationToken cancel);
  boost::asio::awaitable<std::optional<pb::AccessKeyResponse>> RequestAccessKeyIfNoneAsync(
      Key key, Duration timeout, base::CancellationToken cancel);
  boost::asio::awaitable<std::optional<pb::AccessKeyResponse>>
  RequestAccessKeyRemovalEndingProtectionAsync(Duration timeout, base::CancellationToken cancel);
  // A hold, or nothing when the daemon didn't grant it (the connection is then closed).
  boost::asio::awaitable<std::optional<AccessKeyScreenHold>> HoldForAccessKeyAsync(
      Duration timeout, base::CancellationToken cancel);
  boost::asio::awaitable<std::optional<pb::ControlResponse>> RequestAsync(
      const pb::ControlRequest& request, Duration timeout, base::CancellationToken cancel);

 private:
  boost::asio::awaitable<UnixSocket> ConnectAsync(Duration timeout, base::CancellationToken cancel);
  // The control exchange of `request` on `socket`, its steps followed. A failure closes the
  // socket and passes on; otherwise the socket is left open.
  boost::asio::awaitable<std::optional<pb::ControlResponse>> ExchangeAsync(
      UnixSocket& socket, const pb::ControlRequest& request, base::CancellationToken cancel);
  // The exchange of a request, with the key and token copies in it wiped after it, and the
  // answer of the kind asked for (none for another kind).
  template <class Answer>
  boost::asio::awaitable<std::optional<Answer>> AnswerAsync(
      pb::ControlRequest request, bool (pb::ControlResponse::*has)() const,
      const Answer& (pb::ControlResponse::*get)() const, Duration timeout,
      base::CancellationToken cancel);

  Connect connect_;
  ControlStep step_ = ControlStep::Connecting;
};

// A final failure of an attempt: the exit code and the text the command line prints.
struct ControlFailure {
  int Code = 1;
  std::string Text;
  friend bool operator==(const ControlFailure&, const ControlFailure&) = default;
};

struct SocketControlRequests {
  static constexpr std::chrono::seconds kConnectTimeout{5};
  static constexpr std::string_view kUntrustedText =
      "Nothing was sent: the program listening isn't Tovan Remote Desktop. Restart the computer, "
      "then try again.";
  static constexpr std::string_view kNotRootText = "Run this with sudo.";

  template <class T>
  using Request = std::function<boost::asio::awaitable<T>(
      SocketControlClient&, SocketControlClient::Duration, base::CancellationToken)>;
  template <class T>
  using Outcome = std::variant<T, ControlFailure>;

  // One attempt: the request function with a 5-second connect limit. Nothing when the daemon
  // isn't reachable yet (nothing was sent); else its answer or a final failure. A cancellation
  // by `cancel` and failures the attempt doesn't sort pass on.
  template <class T>
  static boost::asio::awaitable<std::optional<Outcome<T>>> TryOnceAsync(
      SocketControlClient& client, Request<T> request, std::string_view operation,
      base::CancellationToken cancel) {
    if (!request) throw host::interop::ArgumentException("request");
    std::exception_ptr failure;
    try {
      co_return Outcome<T>(co_await request(client, kConnectTimeout, cancel));
    } catch (...) {
      failure = std::current_exception();
    }
    std::optional<ControlFailure> sorted = Sort(failure, client.Step(), cancel, operation);
    if (!sorted) co_return std::nullopt;
    co_return Outcome<T>(std::move(*sorted));
  }

  // "Tovan Remote Desktop didn't answer the <operation> request. Run status to check it."
  static std::string NoAnswerText(std::string_view operation);

  // The sorting of a failed attempt: none to try again, a final failure, or the failure raised
  // again.
  static std::optional<ControlFailure> Sort(const std::exception_ptr& failure, ControlStep step,
                                            const base::CancellationToken& cancel,
                                            std::string_view operation);
};

}  // namespace trd::daemon::ipc
