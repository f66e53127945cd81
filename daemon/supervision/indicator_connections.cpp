#include "daemon/supervision/indicator_connections.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::ArgumentException;

IndicatorConnections::IndicatorConnections(ConsoleReader read_console, Policy check_indicator,
                                           AttachedConnection::PeerReader read_peer)
    : read_console_(std::move(read_console)),
      check_indicator_(check_indicator ? std::move(check_indicator)
                                       : Policy(ipc::SocketChannelPolicy::CheckIndicator)),
      read_peer_(std::move(read_peer)) {
  if (!read_console_) throw ArgumentException("readConsole");
}

asio::awaitable<std::shared_ptr<AttachedConnection>> IndicatorConnections::WaitForConnectionAsync(
    int32_t session_id, base::CancellationToken cancel) {
  std::weak_ptr<IndicatorConnections> weak = weak_from_this();
  auto connection = std::make_shared<AttachedConnection>(
      [weak, session_id](const ipc::SocketCaller& caller) {
        auto self = weak.lock();
        return self ? self->Check(caller, session_id) : ipc::CallerCheck::WrongProcess;
      },
      [weak](const AttachedConnection* c) {
        if (auto self = weak.lock()) self->Forget(c);
      },
      "The indicator hasn't connected.", read_peer_);
  {
    std::lock_guard lock(mutex_);
    awaited_ = connection;
    awaited_session_ = session_id;
  }
  co_await connection->WaitConnectedAsync(std::move(cancel));
  co_return connection;
}

ipc::CallerCheck IndicatorConnections::Check(const ipc::SocketCaller& caller,
                                             int32_t session_id) const {
  ConsoleUser console = read_console_();
  if (console.Kind != ConsoleUserKind::SignedIn || console.AuditSessionId != session_id) {
    return ipc::CallerCheck::WrongSession;
  }
  return check_indicator_(caller, console.UserId, session_id);
}

ipc::CallerCheck IndicatorConnections::CheckPeer(const ipc::SocketCaller& caller) {
  auto current = Current();
  if (!current) return ipc::CallerCheck::WrongProcess;  // nobody is awaited
  return Check(caller, current->second);
}

asio::awaitable<void> IndicatorConnections::HandleAsync(UnixSocket& socket,
                                                        ipc::SocketCaller caller,
                                                        base::CancellationToken cancel) {
  auto current = Current();
  if (!current || Check(caller, current->second) != ipc::CallerCheck::Allowed) co_return;
  co_await current->first->AttachAsync(socket, caller, std::move(cancel));
}

void IndicatorConnections::Forget(const AttachedConnection* connection) {
  std::lock_guard lock(mutex_);
  if (awaited_.get() == connection) awaited_.reset();
}

std::optional<std::pair<std::shared_ptr<AttachedConnection>, int32_t>>
IndicatorConnections::Current() const {
  std::lock_guard lock(mutex_);
  if (!awaited_) return std::nullopt;
  return std::make_pair(awaited_, awaited_session_);
}

IndicatorGrants::IndicatorGrants(std::shared_ptr<HelperStatus> status,
                                 std::shared_ptr<HelperLink> link, Requested requested)
    : status_(std::move(status)), link_(std::move(link)), requested_(std::move(requested)) {
  if (!status_) throw ArgumentException("status");
  if (!link_) throw ArgumentException("link");
  if (!requested_) throw ArgumentException("requested");
}

std::optional<pb::HelperGrants> IndicatorGrants::ToWire(const HelperStatusSnapshot& snapshot,
                                                        int32_t session_id) {
  if (!snapshot.Connected || !snapshot.HealthReported || snapshot.AuditSessionId != session_id) {
    return std::nullopt;
  }
  auto has = [&](pb::HelperFault fault) {
    return std::find(snapshot.Faults->begin(), snapshot.Faults->end(), fault) !=
           snapshot.Faults->end();
  };
  pb::HelperGrants grants;
  if (has(pb::HELPER_FAULT_SCREEN_RECORDING_DENIED))
    grants.add_missing(pb::HELPER_GRANT_SCREEN_RECORDING);
  if (has(pb::HELPER_FAULT_ACCESSIBILITY_DENIED))
    grants.add_missing(pb::HELPER_GRANT_ACCESSIBILITY);
  if (has(pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED))
    grants.add_missing(pb::HELPER_GRANT_REMOTE_DESKTOP);
  if (has(pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN))
    grants.add_unknown(pb::HELPER_GRANT_REMOTE_DESKTOP);
  return grants;
}

}  // namespace trd::daemon::supervision
