// The daemon's end of "indicator.sock" once the console user's indicator has been admitted:
// the Hello/Welcome handshake, then two loops side by side until the connection ends.
//
//   the status push   writes a complete `IndicatorStatus` right after the handshake and again
//                     whenever something it shows changes (sessions, the agent's grants,
//                     availability, the update check, access-key protection), built from fresh
//                     readings each time, so changes that come together give one status; and
//                     the messages queued for the indicator (clipboard texts, support-file
//                     parts and results, uninstall results), in queue order. It is the
//                     connection's only writer.
//   the request reader carries out the indicator's requests one frame at a time: Stop, Close,
//                     clipboard text, a grant, a support file, an uninstall, an update check.
//
// The outgoing queue holds 4 messages. Clipboard text from a viewer is offered without
// waiting and refused when it is full; the other replies wait for room, bound to the
// connection, so the end of the connection ends them. Nothing of a connection outlives it:
// its waits, its support-file sends, its clipboard attachment and a grant request held for its
// session end with it.
//
// The push loop is generic in the envelope, for the companion channel's status too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/bounded_channel.h"
#include "base/cancellation.h"
#include "base/change_notices.h"
#include "base/task.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/indicator_availability.h"
#include "daemon/ipc/indicator_end.h"
#include "daemon/ipc/indicator_menu.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/sessions/clipboard_relay.h"
#include "daemon/supervision/indicator_connections.h"
#include "daemon/update/update_check_state.h"
#include "ipc/shared_limits.h"

namespace trd::daemon::ipc {

// The close of remote access of one indicator's sign-in: whose close block is in force is
// told by it, and its Close request carries it out.
struct IndicatorClose {
  uint32_t SessionId = 0;
  std::string Account;
  std::function<void()> Close;
};

// Whether an access key protects the machine now, and a wait for the next change of that.
struct IndicatorAccessKey {
  std::function<bool()> Protected;
  std::function<boost::asio::awaitable<void>(base::CancellationToken)> NextChange;
};

using IndicatorQueue = base::BoundedChannel<pb::ServiceToIndicator>;

// One connection's end of the clipboard, the clipboard relay's local side while the
// connection lasts: viewers' texts go on its outgoing queue.
class IndicatorClipboard final : public sessions::ILocalClipboard {
 public:
  explicit IndicatorClipboard(IndicatorQueue outgoing) : outgoing_(std::move(outgoing)) {}
  // Queues the text without waiting; false when the queue is full or closed.
  bool TrySet(const std::string& text) override;

 private:
  IndicatorQueue outgoing_;
};

// What one status is built from; all but the sessions and their notices may be absent.
struct StatusSources {
  std::shared_ptr<remote::ActiveSessions> Sessions;
  base::ChangeNotices Changes;
  std::optional<supervision::IndicatorSessionGrants> Grants;
  std::optional<base::ChangeNotices> GrantChanges;  // present with Grants
  std::shared_ptr<AvailabilityWatch> Availability;
  std::shared_ptr<update::UpdateCheckState> Updates;
  std::optional<IndicatorClose> Close;
  std::optional<IndicatorAccessKey> AccessKey;
  bool ViewerAddresses = false;
};

// A connection's subscriptions to what its status shows changing: the sessions, and the agent's
// grants where the connection has them. Held while the connection lasts.
class StatusSubscriptions {
 public:
  StatusSubscriptions(std::shared_ptr<remote::ActiveSessions> sessions,
                      std::optional<supervision::IndicatorSessionGrants> grants);
  // The sources of a status with the sessions, the grants and their notices; the rest is the
  // caller's to add.
  StatusSources Sources() const;

 private:
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::optional<supervision::IndicatorSessionGrants> grants_;
  base::ChangeSubscription session_changes_;
  std::optional<base::ChangeSubscription> grant_changes_;
};

// What a written status was built from.
struct SentStatus {
  pb::AgentAvailability Availability = pb::AGENT_AVAILABILITY_UNSPECIFIED;
  int64_t UpdateChangeCount = 0;
  friend bool operator==(const SentStatus&, const SentStatus&) = default;
};

// The support-file sends one connection started.
class SupportFileSends {
 public:
  void Add(base::Task<> send);
  boost::asio::awaitable<void> WaitAllAsync();

 private:
  std::mutex mutex_;
  std::vector<base::Task<>> sends_;
};

// What the request reader acts on; an absent part makes its request a protocol violation.
struct IndicatorRequests {
  std::function<void()> OnStop;
  std::shared_ptr<sessions::ClipboardRelay> Clipboard;
  std::optional<supervision::IndicatorSessionGrants> Grants;
  std::shared_ptr<IndicatorUpdates> Updates;
  std::optional<IndicatorMenuRequests> Menu;
  std::function<void()> OnClose;
  IndicatorQueue Outgoing{4};
  std::shared_ptr<SupportFileSends> Sending;
};

class IndicatorChannel {
 public:
  static constexpr int32_t kMaxBytes = static_cast<int32_t>(trd::ipc::IndicatorLimits::maxBytes);
  static constexpr size_t kQueueCapacity = 4;

  // The server side of the handshake (the caller check runs before the Hello is answered).
  static boost::asio::awaitable<IndicatorAccept> AcceptAsync(
      IpcChannel channel, UnixSocket& input, UnixSocket& output,
      std::function<CallerCheck()> check_caller, std::chrono::steady_clock::duration timeout,
      base::CancellationToken cancel);

  // Serves one accepted indicator until the connection ends (its end) or `cancel` fires (the
  // cancellation error, once both loops and the support-file sends have ended). Input, output,
  // sessions and the Stop action are required ("input", "output", "sessions", "onStop").
  static boost::asio::awaitable<IndicatorEnd> ServeAsync(
      UnixSocket& input, UnixSocket& output, std::shared_ptr<remote::ActiveSessions> sessions,
      std::function<void()> on_stop, std::shared_ptr<sessions::ClipboardRelay> clipboard,
      std::optional<supervision::IndicatorSessionGrants> grants,
      std::shared_ptr<AvailabilityWatch> availability, std::shared_ptr<IndicatorUpdates> updates,
      std::optional<IndicatorMenuRequests> menu, std::optional<IndicatorClose> close,
      std::optional<IndicatorAccessKey> access_key, base::CancellationToken cancel);

  // The status push: Closed when cancelled, Disconnected on a failure of the socket; other
  // failures (a status over the cap) pass on. Every wait it starts ends with it.
  template <class T>
  static boost::asio::awaitable<IndicatorEnd> WriteAsync(
      UnixSocket& output, StatusSources sources, base::BoundedChannel<T> queue,
      std::function<T(pb::IndicatorStatus)> to_message, int32_t max_length,
      base::CancellationToken cancel);

  // Builds one status from fresh readings and writes it.
  template <class T>
  static boost::asio::awaitable<SentStatus> WriteStatusAsync(
      UnixSocket& output, const StatusSources& sources,
      const std::function<T(pb::IndicatorStatus)>& to_message, int32_t max_length,
      base::CancellationToken cancel);

  // How a loop's failure ends the connection: a cancellation as a close, a failure of the
  // socket as a lost connection, a bad frame as a protocol violation; anything else passes on.
  static IndicatorEnd EndOf(std::exception_ptr failure);

  // The request reader: Closed at the end of the stream or when cancelled, ProtocolViolation
  // for a request that makes no sense here or a bad frame, Disconnected on a socket failure.
  static boost::asio::awaitable<IndicatorEnd> ReadAsync(UnixSocket& input,
                                                        IndicatorRequests requests,
                                                        base::CancellationToken cancel);

  // A grant request of the connection's sign-in, carried out; false (a protocol violation) when
  // the connection has no grants or the grant is none the agent knows.
  static bool RequestGrant(const std::optional<supervision::IndicatorSessionGrants>& grants,
                           pb::HelperGrant grant);

  // The end of a connection's two loops: waits until the first of them ends, then cancels
  // `loops` and waits for both to end. Answers which ended first (0 the push, 1 the reader).
  static boost::asio::awaitable<size_t> FirstLoopEndAsync(base::Task<IndicatorEnd>& push,
                                                          base::Task<IndicatorEnd>& read,
                                                          base::CancellationSource& loops);
  // The connection's end once both loops have ended: the cancellation error when `cancel`
  // fired, else the failure or the end of the loop that ended first, or a failure of the other
  // one that isn't a cancellation.
  static IndicatorEnd LoopsEnd(size_t first, const base::Task<IndicatorEnd>& push,
                               const base::Task<IndicatorEnd>& read,
                               const base::CancellationToken& cancel);

  // Sends one support file in parts, then its result; tells the menu how it ended.
  static boost::asio::awaitable<void> SendSupportFileAsync(IndicatorMenuRequests menu,
                                                           SupportFileMaking making,
                                                           IndicatorQueue outgoing,
                                                           base::CancellationToken cancel);

  static pb::IndicatorStatus ToStatus(const remote::ActiveSessionsSnapshot& snapshot,
                                      const std::optional<pb::HelperGrants>& grants,
                                      pb::AgentAvailability availability,
                                      pb::IndicatorUpdateState update, pb::CloseBlockHolder holder,
                                      bool include_addresses);
  // Whose close block is in force: none, this connection's sign-in's, or another's (also when
  // the connection has no sign-in or the block names none).
  static pb::CloseBlockHolder HolderFor(const remote::ActiveSessionsSnapshot& snapshot,
                                        const std::optional<IndicatorClose>& close);
  static pb::ServiceToIndicator ToMessage(pb::IndicatorStatus status);
  static pb::ServiceToIndicator SupportFileAnswer(pb::SupportFileOutcome outcome);
};

}  // namespace trd::daemon::ipc
