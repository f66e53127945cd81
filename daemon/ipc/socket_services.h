// The long-running parts that hold the command line's and the companion app's
// sockets open: "control.sock" (ControlSocketService) and "companion.sock"
// (CompanionService). Each binds its socket through the listener, judges every
// peer with the channel's rule, runs the channel's handshake on every admitted
// connection (Hello within 5 s, the peer read and judged again, Welcome) and
// logs what happened. The control socket's service lives and dies with its
// listener; the companion socket is opened again 5 seconds after any failure.
//
// The control socket's requests are served by the control channel (control_channel.h); the
// companion socket's connections end after the Welcome until its channel serves them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/host/agent_status.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/logging/service_events.h"
#include "daemon/host/service_host.h"
#include "daemon/host/socket_directory.h"
#include "daemon/ipc/companion_peers.h"
#include "daemon/ipc/control_channel.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/enrollment.h"
#include "platform/console/console_store.h"

namespace trd::daemon::ipc {

class ControlSocketService final : public host::BackgroundService {
 public:
  // What the control requests are carried out with.
  struct Sources {
    std::shared_ptr<host::IAgentStatus> status;        // required
    std::shared_ptr<remote::Enrollment> enrollment;    // required
    std::shared_ptr<remote::ActiveSessions> sessions;  // required
    // Takes an update hold for the updater; absent, an update hold is answered
    // UPDATE_HOLD_OUTCOME_NOT_AVAILABLE.
    std::function<pb::UpdateHoldOutcome()> hold_for_update;
    // Starts the indicators of an ended close's sign-in again and reports (started, not
    // started); absent, nothing is started.
    std::function<void(const remote::CloseBlock&, std::function<void(int32_t, int32_t)>)>
        restart_indicators;
  };

  // Missing sources are argument errors ("directory", "status", "enrollment", "sessions").
  ControlSocketService(boost::asio::any_io_executor executor,
                       std::shared_ptr<const host::SocketDirectory> directory, Sources sources,
                       const host::logging::LoggerFactory& loggers);
  std::string_view Name() const override { return "ControlSocketService"; }
  // The connection handler given to the listener.
  boost::asio::awaitable<void> ServeAsync(UnixSocket& socket, SocketCaller caller,
                                          base::CancellationToken cancel);
  // An enrollment served here ended a close of remote access.
  void CloseEnded(const remote::CloseBlock& ended);
  // The daemon's handlers, for the account that `account` reads (the caller's GeneratedUID).
  ControlHandlers HandlersFor(std::function<std::string()> account);

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  void LogResult(const ControlResult& result) const;

  std::shared_ptr<const host::SocketDirectory> directory_;
  Sources sources_;
  host::logging::EventLog<host::logging::ControlSocketServiceEvents> log_;
  host::logging::LogRateLimit refusals_;  // one entry of a kind per minute
};

class CompanionService final : public host::BackgroundService {
 public:
  static constexpr std::chrono::seconds kHelloTimeout{5};
  static constexpr std::chrono::seconds kReopenPause{5};
  CompanionService(boost::asio::any_io_executor executor,
                   std::shared_ptr<const host::SocketDirectory> directory,
                   std::shared_ptr<const platform::console::ConsoleStore> console,
                   platform::codesign::TrustAnchors anchors,
                   const host::logging::LoggerFactory& loggers);
  std::string_view Name() const override { return "CompanionService"; }
  // One life of the companion socket.
  boost::asio::awaitable<void> ListenAsync(base::CancellationToken cancel);
  boost::asio::awaitable<void> ServeAsync(UnixSocket& socket, SocketCaller caller,
                                          base::CancellationToken cancel);

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  void Refused(const SocketRefusal& refusal);

  std::shared_ptr<const host::SocketDirectory> directory_;
  std::shared_ptr<CompanionPeers> peers_;
  host::logging::EventLog<host::logging::CompanionLogEvents> log_;
  host::logging::LogRateLimit refusals_;  // one entry of a kind per minute
};

}  // namespace trd::daemon::ipc
