// The daemon's end of one companion-app connection on "companion.sock", once admitted: the
// Hello/Welcome handshake (Welcome version 2, any Hello version), then two loops side by side
// until the connection ends:
//
//   the status push   what the person at the machine would see in the indicator (with the
//                     viewers' addresses), and the daemon's version, enrollment and device id;
//                     right after the handshake and again whenever something it shows changes.
//                     The indicator channel's push, with the companion's envelope.
//   the request reader Stop, Close and Stop Remote Access, an update check, a grant request and
//                     Reopen of the connection's own sign-in's close, one frame of at most
//                     4,096 bytes at a time. Nothing is answered: the app learns the effect
//                     from the next status.
//
// Everything read must have been written by the process that connected (the reads are
// `SenderCheckedSocket`'s), and the peer is checked again before each request is carried out:
// a request from another process, or from a peer that fails its check now, ends the
// connection as a protocol violation with nothing done.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/ipc/indicator_availability.h"
#include "daemon/ipc/indicator_channel.h"
#include "daemon/ipc/indicator_end.h"
#include "daemon/ipc/indicator_menu.h"
#include "daemon/ipc/sender_checked_socket.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/supervision/indicator_connections.h"
#include "daemon/update/update_check_state.h"

namespace trd::daemon::ipc {

// What one connection's status is made of. Sessions, Enrollment and AgentVersion are required;
// the status leaves out what an absent member gives.
struct CompanionSources {
  std::shared_ptr<remote::ActiveSessions> Sessions;
  std::optional<supervision::IndicatorSessionGrants> Grants;
  std::shared_ptr<AvailabilityWatch> Availability;
  std::shared_ptr<update::UpdateCheckState> Updates;
  std::optional<IndicatorClose> Close;  // a close request needs it
  std::optional<IndicatorAccessKey> AccessKey;
  std::function<pb::EnrollmentState()> Enrollment;
  std::string AgentVersion;  // three parts
  std::function<std::optional<std::string>()> DeviceId;
};

// What the app's requests act on; an absent part makes its request a protocol violation.
struct CompanionRequests {
  std::function<void()> Stop;
  std::shared_ptr<IndicatorUpdates> Updates;
  std::function<void()> Reopen;
  // The peer's check, run again before each request; none passes every request.
  std::function<CallerCheck()> CheckPeer;
};

struct CompanionChannel {
  static constexpr int32_t kReadMaxBytes = 4096;
  static constexpr int32_t kWriteMaxBytes = 262144;
  static constexpr std::chrono::seconds kHelloLimit{5};

  static boost::asio::awaitable<IndicatorAccept> AcceptAsync(
      SenderCheckedSocket& input, UnixSocket& output, std::function<CallerCheck()> check_caller,
      base::CancellationToken cancel);

  // Serves the connection until it ends (its end) or `cancel` fires (the cancellation error, once
  // both loops have ended). A missing sessions, enrollment or version is an argument error
  // ("sources").
  static boost::asio::awaitable<IndicatorEnd> ServeAsync(SenderCheckedSocket& input,
                                                         UnixSocket& output,
                                                         const CompanionSources& sources,
                                                         const CompanionRequests& requests,
                                                         base::CancellationToken cancel);

  // The request reader: Closed at the end of the stream or when cancelled, ProtocolViolation for
  // a request it can't carry out or a bad frame, Disconnected for a failure of the socket.
  static boost::asio::awaitable<IndicatorEnd> ReadAsync(SenderCheckedSocket& input,
                                                        const CompanionSources& sources,
                                                        const CompanionRequests& requests,
                                                        base::CancellationToken cancel);

  static pb::ServiceToCompanion ToMessage(pb::IndicatorStatus indicator,
                                          const CompanionSources& sources);
};

}  // namespace trd::daemon::ipc
