// What sits between the indicator supervisor, "indicator.sock" and the agent's supervision:
//
//   IndicatorConnections  the socket's one slot: the supervisor waits in it for the indicator
//                         of one console audit session; the listener admits and hands over
//                         only the console's signed-in user in that session.
//   IndicatorGrants       what the indicator is told of the agent's privacy grants, and how
//                         its request for a grant reaches the agent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/helper_connections.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_status.h"

namespace trd::daemon::supervision {

class IIndicatorAttacher {
 public:
  virtual ~IIndicatorAttacher() = default;
  // The indicator of audit session `session_id`, once it connected and was admitted. A
  // cancelled or failed wait has let go of its slot before the failure passes on.
  virtual boost::asio::awaitable<std::shared_ptr<AttachedConnection>> WaitForConnectionAsync(
      int32_t session_id, base::CancellationToken cancel) = 0;
};

class IndicatorConnections final : public IIndicatorAttacher,
                                   public std::enable_shared_from_this<IndicatorConnections> {
 public:
  using ConsoleReader = std::function<ConsoleUser()>;
  using Policy = std::function<ipc::CallerCheck(const ipc::SocketCaller& caller,
                                                uint32_t console_user_id, int32_t session_id)>;

  // A missing reader is an argument error ("readConsole"); the policy is the indicator
  // channel's rule unless given.
  explicit IndicatorConnections(ConsoleReader read_console, Policy check_indicator = nullptr,
                                AttachedConnection::PeerReader read_peer = nullptr);

  boost::asio::awaitable<std::shared_ptr<AttachedConnection>> WaitForConnectionAsync(
      int32_t session_id, base::CancellationToken cancel) override;

  // The listener's admission check and handler of "indicator.sock".
  ipc::CallerCheck CheckPeer(const ipc::SocketCaller& caller);
  boost::asio::awaitable<void> HandleAsync(UnixSocket& socket, ipc::SocketCaller caller,
                                           base::CancellationToken cancel);

  // The console read afresh: the console's signed-in user in `session_id` and the caller that
  // user, in that session.
  ipc::CallerCheck Check(const ipc::SocketCaller& caller, int32_t session_id) const;
  void Forget(const AttachedConnection* connection);
  // The slot: the connection waited in and its session, while one is.
  std::optional<std::pair<std::shared_ptr<AttachedConnection>, int32_t>> Current() const;

 private:
  ConsoleReader read_console_;
  Policy check_indicator_;
  AttachedConnection::PeerReader read_peer_;
  mutable std::mutex mutex_;
  std::shared_ptr<AttachedConnection> awaited_;
  int32_t awaited_session_ = 0;
};

class IndicatorGrants {
 public:
  using Requested = std::function<void(pb::HelperGrant grant, GrantsRequestOutcome outcome)>;

  // Every argument is required ("status", "link", "requested").
  IndicatorGrants(std::shared_ptr<HelperStatus> status, std::shared_ptr<HelperLink> link,
                  Requested requested);

  // The grants of the agent of `session_id` as the indicator shows them: none unless that agent
  // is connected and has reported its health.
  static std::optional<pb::HelperGrants> ToWire(const HelperStatusSnapshot& snapshot,
                                                int32_t session_id);

  const std::shared_ptr<HelperStatus>& Status() const { return status_; }
  const std::shared_ptr<HelperLink>& Link() const { return link_; }
  void Notify(pb::HelperGrant grant, GrantsRequestOutcome outcome) const {
    requested_(grant, outcome);
  }

 private:
  std::shared_ptr<HelperStatus> status_;
  std::shared_ptr<HelperLink> link_;
  Requested requested_;
};

// The grants of one served indicator: its console audit session's.
struct IndicatorSessionGrants {
  std::shared_ptr<IndicatorGrants> Grants;
  int32_t SessionId = 0;
};

}  // namespace trd::daemon::supervision
