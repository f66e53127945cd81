// The daemon's connection to the signalling relay while the machine is enrolled.
//
// `RelayClient` takes the relay access from the enrollment, connects through the transport,
// waits for the welcome (30 s), reads the relay's frames one at a time and hands the session
// frames to a router of that connection, tells the relay whether the machine can take a
// session once welcomed, follows the relay's removal and uninstall orders, and after every end
// of a connection waits as the back-off says and connects again. A wake of the machine cuts a
// connection or a wait short (not a wait the relay asked for) and reconnects at once.
//
// The welcome must name the device the credential was issued to; a welcome for another device
// ends the round as a failure, so no order of the relay is taken on another machine's behalf.
//
// `RelayRunner` runs one client at a time and replaces it at every change of the enrollment;
// `RelayStatus` tells the status request whether the relay is connected.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "base/one_shot.h"
#include "base/task.h"
#include "daemon/host/agent_version.h"
#include "daemon/host/clock.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/enrollment.h"
#include "daemon/remote/relay_access.h"
#include "daemon/remote/relay_backoff.h"
#include "daemon/remote/relay_log.h"
#include "daemon/remote/relay_readiness.h"
#include "daemon/remote/relay_sessions.h"
#include "daemon/remote/relay_transport.h"
#include "daemon/remote/session_signaling.h"
#include "daemon/remote/system_resume.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::remote {

enum class RelayClientState : int32_t {
  NotStarted = 0,
  NoAccess = 1,  // not enrolled (or another backend's credential); the client has stopped
  Connecting = 2,
  Connected = 3,  // welcomed
  Waiting = 4,
  CredentialRefused = 5,  // waiting after an HTTP 401
  Forgotten = 6,          // the relay removed the device; the client has stopped
};
std::string_view LogName(RelayClientState state);

// Starts this agent's uninstall; the uninstall issue's starter of the installed copy stands
// behind it. Throws, with the reason as its message, when the uninstall can't be started.
class ISelfUninstall {
 public:
  struct Started {
    std::string OutputPath;
    int32_t ProcessId = 0;
  };
  virtual ~ISelfUninstall() = default;
  virtual Started Start() = 0;
};

// What the readiness reports need of the update check: whether it is installing a version,
// and a wait for its next change.
class IUpdateCheckState {
 public:
  struct Snapshot {
    bool Installing = false;
    std::optional<host::AgentVersion> Version;
    uint64_t ChangeToken = 0;
  };
  virtual ~IUpdateCheckState() = default;
  virtual std::optional<Snapshot> Current() const = 0;
  // Completes once the state changed since `token`.
  virtual boost::asio::awaitable<void> WaitForChangeAsync(uint64_t token,
                                                          base::CancellationToken cancel) = 0;
};

class RelayClient : public std::enable_shared_from_this<RelayClient> {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::chrono::seconds kWelcomeLimit{30};
  static constexpr std::chrono::seconds kUnheardBeforeWelcome{30};

  struct Parts {
    std::shared_ptr<IRelayEnrollment> enrollment;
    std::shared_ptr<IRelayTransport> transport;
    ViewerSessionStarter starter;
    std::shared_ptr<support::IAuditTrail> audit;
    std::shared_ptr<const host::IClock> clock;
    std::shared_ptr<IRelayLog> log;
    // Optional from here on.
    std::shared_ptr<RelayBackoff> backoff;  // a new one with the shared random source
    std::shared_ptr<ISelfUninstall> uninstaller;
    std::shared_ptr<supervision::HelperStatus> helper;  // readiness reports only with it
    std::shared_ptr<SystemResume> wake;
    std::shared_ptr<ActiveSessions> sessions;
    std::shared_ptr<IUpdateCheckState> update_check;
    std::shared_ptr<RelayWelcomes> welcomes;
  };

  // The first six parts are required ("enrollment", "transport", "starter", "audit", "clock",
  // "log").
  explicit RelayClient(Parts parts);

  // Completes when the client stops by itself (no access, or forgotten); a cancellation of
  // `stop` ends it by cancellation. Run once.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken stop);

  RelayClientState State() const { return state_.load(std::memory_order_acquire); }

  // The holds the readiness reports tell of.
  RelayReadinessInputs Hold(const std::optional<IUpdateCheckState::Snapshot>& update) const;
  static Duration Until(Duration remaining) {
    return remaining > Duration::zero() ? remaining : Duration::zero();
  }

  // How a connection's round ended, and how long it was welcomed.
  struct Round {
    RelayEnd end = RelayEnd::Failed;
    Duration connected{0};
  };

 private:
  boost::asio::awaitable<Round> ServeAsync(std::shared_ptr<IRelayConnection> connection,
                                           const RelayAccess& access, base::CancellationToken stop,
                                           base::CancellationToken wake);
  boost::asio::awaitable<Round> ReadAsync(std::shared_ptr<IRelayConnection> connection,
                                          const RelayAccess& access,
                                          std::function<void(base::Task<>)> register_readiness,
                                          base::CancellationToken serve,
                                          base::CancellationToken stop,
                                          base::CancellationToken wake);
  boost::asio::awaitable<void> ReportReadinessAsync(std::shared_ptr<IRelayConnection> connection,
                                                    base::CancellationToken cancel);
  // True when a wake ended the wait.
  boost::asio::awaitable<bool> WaitAsync(Duration delay, base::CancellationToken wake,
                                         base::CancellationToken stop);
  boost::asio::awaitable<bool> ForgetAsync(const RelayAccess& access, base::CancellationToken stop);
  void StartUninstall(bool forgotten);
  Duration Online(const std::optional<host::IClock::Monotonic>& welcomed_at) const;
  void SetState(RelayClientState state) { state_.store(state, std::memory_order_release); }

  Parts parts_;
  std::atomic<RelayClientState> state_{RelayClientState::NotStarted};
  bool ran_ = false;
};

// Whether the relay is connected, for the status request.
class RelayStatus {
 public:
  explicit RelayStatus(bool expected) : expected_(expected) {}
  // The client reported on from now on.
  void Track(std::shared_ptr<RelayClient> client) { client_.store(std::move(client)); }
  bool Connected() const;
  bool Expected() const { return expected_; }
  // Sets relay_expected and relay_connected; a missing response is an argument error
  // "status".
  void WriteTo(tovanremotedesktop::ipc::v1::StatusResponse* status) const;

 private:
  const bool expected_;
  std::atomic<std::shared_ptr<RelayClient>> client_;
};

class RelayRunner {
 public:
  using Factory = std::function<std::shared_ptr<RelayClient>()>;
  // The signal of the enrollment's next change, asked for before each client runs.
  using NextChange = std::function<base::OneShot()>;
  using Tracker = std::function<void(std::shared_ptr<RelayClient>)>;

  // Runs until `stop` fires (ending by cancellation); a client's failure other than its
  // cancellation ends the runner with it.
  static boost::asio::awaitable<void> RunAsync(Factory factory, NextChange next_change,
                                               Tracker tracker, base::CancellationToken stop);
};

}  // namespace trd::daemon::remote
