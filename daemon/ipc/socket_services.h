// The long-running parts that hold the command line's and the companion app's
// sockets open: "control.sock" (ControlSocketService) and "companion.sock"
// (CompanionService). Each binds its socket through the listener, judges every
// peer with the channel's rule, runs the channel's handshake on every admitted
// connection (Hello within 5 s, the peer read and judged again, Welcome) and
// logs what happened. The control socket's service lives and dies with its
// listener; the companion socket is opened again 5 seconds after any failure.
//
// The requests are served by the channels' servers (control_channel.h, companion_channel.h).
// Every companion connection ends at a change of the console user (the console epoch), and the
// app connects and is checked again.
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
#include "daemon/ipc/companion_channel.h"
#include "daemon/ipc/companion_log.h"
#include "daemon/ipc/companion_peers.h"
#include "daemon/ipc/console_epoch.h"
#include "daemon/ipc/control_channel.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/console_users.h"
#include "daemon/remote/enrollment.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/indicator_connections.h"
#include "daemon/supervision/local_stop_and_close.h"
#include "daemon/support/audit_trail.h"
#include "daemon/update/update_check_state.h"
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
    // Times the log's limit of one entry of a kind a minute; absent, the system's clock.
    std::shared_ptr<const host::IClock> clock;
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
  // One entry of a kind per minute: refused connections and those that end without a reply.
  mutable host::logging::LogRateLimit refusals_;
};

class CompanionService final : public host::BackgroundService {
 public:
  static constexpr std::chrono::seconds kReopenPause{5};

  // What the companion's connections are served with.
  struct Sources {
    // The console-user record, read by the peer check and watched for changes of the console
    // user; `console_record` is its path.
    std::shared_ptr<const platform::console::ConsoleStore> console;  // required
    std::string console_record;                                      // required
    std::shared_ptr<remote::ActiveSessions> sessions;                // required
    std::shared_ptr<supervision::HelperStatus> helper_status;        // required
    std::shared_ptr<supervision::HelperLink> helper_link;            // required
    std::shared_ptr<remote::Enrollment> enrollment;                  // required
    // The console owner of an audit session: the agent's supervision's reading (required).
    std::function<remote::ConsoleOwner(int32_t audit_session_id)> read_owner;
    std::shared_ptr<support::IAuditTrail> audit;
    std::shared_ptr<AvailabilityWatch> availability;
    std::shared_ptr<update::UpdateCheckState> updates;
    // Starts the indicators of a lifted close's sign-in again and reports (started, not
    // started); absent, nothing is started.
    std::function<void(const remote::CloseBlock&, std::function<void(int32_t, int32_t)>)>
        restart_indicators;
    // The daemon's version; this build's when absent. The app is told its first three parts.
    std::optional<host::AgentVersion> version;
  };

  // The companion app passes the peer check only when its running code is signed by the key
  // that `anchors` names "maker" (the build's maker key in the daemon). Missing sources are
  // argument errors.
  CompanionService(boost::asio::any_io_executor executor,
                   std::shared_ptr<const host::SocketDirectory> directory, Sources sources,
                   platform::codesign::TrustAnchors anchors,
                   const host::logging::LoggerFactory& loggers);
  ~CompanionService() override;
  std::string_view Name() const override { return "CompanionService"; }

  // One life of the companion socket: the console watch and the listener.
  boost::asio::awaitable<void> ListenAsync(std::shared_ptr<supervision::IndicatorGrants> grants,
                                           std::shared_ptr<supervision::LocalStopAndClose> local,
                                           base::CancellationToken cancel);
  // The connection handler given to the listener.
  boost::asio::awaitable<void> ServeAsync(UnixSocket& socket, SocketCaller caller,
                                          std::shared_ptr<supervision::IndicatorGrants> grants,
                                          std::shared_ptr<supervision::LocalStopAndClose> local,
                                          base::CancellationToken cancel);
  // The outcome of a Reopen asked by a companion app.
  void Reopened(supervision::ReopenOutcome outcome,
                const std::optional<remote::CloseBlock>& lifted);

 protected:
  boost::asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<const host::SocketDirectory> directory_;
  Sources sources_;
  std::shared_ptr<CompanionPeers> peers_;
  std::shared_ptr<CompanionLog> log_;
  std::string version_;  // three parts
  std::shared_ptr<ConsoleEpoch> epoch_;
};

}  // namespace trd::daemon::ipc
