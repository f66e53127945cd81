// "control.sock": one request per connection, from the command line and from the updater copy
// of the daemon. The daemon's end of one connection (`ControlConnection`) reads the Hello,
// checks the caller again, writes the Welcome, reads one `ControlRequest`, lets the matching
// function of `ControlHandlers` carry it out and writes the matching `ControlResponse`. The
// access-key hold keeps the connection open after its answer: new remote sessions stay held
// off until the client closes it or the hold limit passes, and then the daemon closes it.
//
// The client's side of the same socket is here too: `ControlExchange` (one request and its
// answer) and `AccessKeyHoldConnection` (the connection kept open while a new access key is
// on the screen).
//
// Access keys and registration tokens are copied out of a request only into buffers that are
// wiped after use; the request's own fields and the frame they came in are wiped as well.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/task.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"

namespace trd::daemon::ipc {

enum class ControlOutcome : int32_t {
  StatusServed = 0,
  EnrollServed = 1,
  AccessKeyServed = 2,
  AccessKeyNotKept = 3,
  UpdateHoldServed = 4,
  AccessKeyHoldServed = 5,
  CallerRejected = 6,
  ProtocolViolation = 7,
  TimedOut = 8,
  Disconnected = 9,
};
std::string_view LogName(ControlOutcome outcome);

// How serving one connection ended. `Error` is the failure behind ProtocolViolation, TimedOut
// and Disconnected when one caused them, and behind CallerRejected when the peer couldn't be
// read; `Check` is the verdict with CallerRejected.
struct ControlResult {
  std::exception_ptr Error;
  ControlOutcome Outcome = ControlOutcome::ProtocolViolation;
  CallerCheck Check = CallerCheck::Allowed;
  pb::EnrollOutcome EnrollOutcome = pb::ENROLL_OUTCOME_UNSPECIFIED;
  pb::UpdateHoldOutcome UpdateHoldOutcome = pb::UPDATE_HOLD_OUTCOME_UNSPECIFIED;
};

using AccessKeyBytes = std::optional<std::span<const uint8_t>>;

// What a connection's requests are carried out with. Status and Enroll are required; an absent
// optional member gives the fixed answer noted beside it.
struct ControlHandlers {
  using HeldForAccessKey = std::pair<remote::ActiveSessions::AccessKeyHold, uint32_t>;

  std::function<pb::StatusResponse()> Status;
  // (registration token, access key or none, cancellation).
  std::function<boost::asio::awaitable<pb::EnrollOutcome>(std::string, AccessKeyBytes,
                                                          base::CancellationToken)>
      Enroll;
  // Sets the key, or removes it with none. Absent: ACCESS_KEY_OUTCOME_NOT_AVAILABLE, and an
  // enrollment carrying a key is answered ENROLL_OUTCOME_ACCESS_KEY_NOT_AVAILABLE.
  std::function<boost::asio::awaitable<pb::AccessKeyResponse>(AccessKeyBytes,
                                                              base::CancellationToken)>
      AccessKey;
  // The key id of a successful enrollment's answer. Absent: empty.
  std::function<std::optional<std::string>()> AccessKeyId;
  // Absent: UPDATE_HOLD_OUTCOME_NOT_AVAILABLE.
  std::function<pb::UpdateHoldOutcome()> HoldForUpdate;
  // An enrollment that removes the kept key. Absent: Enroll with no key.
  std::function<boost::asio::awaitable<pb::EnrollOutcome>(std::string, base::CancellationToken)>
      EnrollRemovingAccessKey;
  // Takes an access-key hold and counts the connected sessions. Absent: the request is a
  // protocol violation.
  std::function<HeldForAccessKey()> HoldForAccessKey;
  // How long an access-key hold may last; 10 minutes when absent.
  std::optional<std::chrono::steady_clock::duration> AccessKeyHoldLimit;
  // Absent: ACCESS_KEY_OUTCOME_NOT_AVAILABLE.
  std::function<boost::asio::awaitable<pb::AccessKeyResponse>(std::span<const uint8_t>,
                                                              base::CancellationToken)>
      AccessKeyIfNone;
  // Absent: ACCESS_KEY_OUTCOME_NOT_AVAILABLE.
  std::function<boost::asio::awaitable<pb::AccessKeyResponse>(base::CancellationToken)>
      RemoveAccessKeyEndingProtection;

  static constexpr std::chrono::minutes kAccessKeyHoldLimit{10};

  // Holds new sessions off while a key is shown and answers the sessions connected now. A
  // missing registry is an argument error ("sessions").
  static std::function<HeldForAccessKey()> ForAccessKeyHold(
      std::shared_ptr<remote::ActiveSessions> sessions);
};

// The checks of a request's fields.
struct ControlMessages {
  static constexpr size_t kAccessKeyBytes = 16;
  static constexpr size_t kMaxTokenUnits = 1024;
  // 1 to 1,024 characters, each printable ASCII other than the space (33 to 126).
  static bool IsRegistrationToken(std::string_view text);
  // Empty or exactly 16 bytes.
  static bool IsAccessKey(std::string_view bytes);
};

// How far a client's exchange got, for the wording of its failures.
enum class ControlStep : int32_t { Connecting = 0, Handshake = 1, WaitingForAnswer = 2 };

class ControlConnection {
 public:
  static constexpr std::chrono::seconds kHelloLimit{5};
  static constexpr std::chrono::seconds kRequestLimit{5};

  // Serves one connection: the Hello within `hello_limit`, the caller checked, the Welcome, one
  // request within `request_limit` of the Welcome, its answer, and for an access-key hold the
  // wait for the client to close. Peer faults become results; a handler's own failure and the
  // caller's cancellation pass on. Missing arguments are argument errors ("checkCaller",
  // "handlers": Status and Enroll are required).
  static boost::asio::awaitable<ControlResult> ServeAsync(UnixSocket& input, UnixSocket& output,
                                                          std::function<CallerCheck()> check_caller,
                                                          ControlHandlers handlers,
                                                          base::CancellationToken cancel);
  static boost::asio::awaitable<ControlResult> ServeAsync(
      UnixSocket& input, UnixSocket& output, std::function<CallerCheck()> check_caller,
      ControlHandlers handlers, std::chrono::steady_clock::duration hello_limit,
      std::chrono::steady_clock::duration request_limit, base::CancellationToken cancel);

  // The wait of an access-key hold: AccessKeyHoldServed when the client closes, the limit
  // passes or the socket fails; ProtocolViolation when a byte arrives. The caller's
  // cancellation passes on.
  static boost::asio::awaitable<ControlResult> WaitForCloseAsync(
      UnixSocket& input, std::chrono::steady_clock::duration limit, base::CancellationToken cancel);

  // The result of a peer's failure: ProtocolViolation for a breach of the protocol, TimedOut
  // for a cancellation (a time limit), Disconnected otherwise.
  static ControlResult PeerFailure(std::exception_ptr error);

  // Overwrites a parsed bytes field with zeros and empties it.
  static void Clear(std::string* bytes);
};

// The daemon's wrapper of every enrollment: an enrollment that succeeds ends a close of remote
// access in force and hands the ended block to `close_ended`. The outcome passes unchanged, and
// so does a failure. Missing arguments are argument errors ("enrolling", "sessions",
// "closeEnded").
struct EnrollEndsClose {
  static boost::asio::awaitable<pb::EnrollOutcome> RunAsync(
      std::function<boost::asio::awaitable<pb::EnrollOutcome>()> enrolling,
      std::shared_ptr<remote::ActiveSessions> sessions,
      std::function<void(const remote::CloseBlock&)> close_ended);
};

// The client's side of one request on a connected "control.sock".
struct ControlExchange {
  // Reports Handshake, writes the Hello and reads the Welcome, reports WaitingForAnswer, writes
  // the request and reads one response: none when the daemon closed the connection without
  // answering. No time limit of its own. Argument errors "request", "reached".
  static boost::asio::awaitable<std::optional<pb::ControlResponse>> RequestAsync(
      UnixSocket& connection, const pb::ControlRequest& request,
      std::function<void(ControlStep)> reached, base::CancellationToken cancel);
};

// The connection the command line keeps open while it shows a new access key: the daemon holds
// new sessions off until it is closed. `Closed` fires when the connection ends by itself (the
// daemon ended the hold, or the connection failed), never because of its own disposal.
class AccessKeyHoldConnection {
 public:
  // Takes the connection over and starts watching it on its executor.
  explicit AccessKeyHoldConnection(UnixSocket connection);
  ~AccessKeyHoldConnection();
  AccessKeyHoldConnection(const AccessKeyHoldConnection&) = delete;
  AccessKeyHoldConnection& operator=(const AccessKeyHoldConnection&) = delete;

  base::CancellationToken Closed() const { return closed_->Token(); }
  // Stops the watch, closes the connection (which ends the hold) and waits for the watch to
  // end. Later calls return at once.
  boost::asio::awaitable<void> DisposeAsync();

 private:
  static boost::asio::awaitable<void> WatchAsync(std::shared_ptr<UnixSocket> connection,
                                                 base::CancellationToken disposing,
                                                 std::shared_ptr<base::CancellationSource> closed,
                                                 std::shared_ptr<std::atomic<bool>> disposed);

  std::shared_ptr<UnixSocket> connection_;
  base::CancellationSource disposing_;
  std::shared_ptr<base::CancellationSource> closed_;
  std::shared_ptr<std::atomic<bool>> disposed_;
  base::Task<> watch_;
};

}  // namespace trd::daemon::ipc
