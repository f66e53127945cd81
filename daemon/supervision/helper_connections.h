// The daemon's registry of the slots on "helper.sock": the agent it launched, or the login
// window's agent it waits for, never both; the slot of a client that connects by itself; and
// the recognition of the login window's agent job through "launchctl procinfo".
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "daemon/ipc/socket_caller.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/helper_interfaces.h"

namespace trd::daemon::supervision {

class SocketHelperProcess;

// Closes both directions of an agent's connection and drops what the agent sent that nobody
// read: left in place, those bytes would turn the later close of this end into a reset, which
// the agent takes for the daemon going away rather than closing the connection. After the
// shutdown nothing more can arrive.
void ShutDownPipe(int fd);

// The slot of a client that connects by itself: the first admitted connection wins.
class AttachedConnection final : public IAttachedHelper,
                                 public std::enable_shared_from_this<AttachedConnection> {
 public:
  using CheckCallerFn = std::function<ipc::CallerCheck(const ipc::SocketCaller&)>;
  using ForgetFn = std::function<void(const AttachedConnection*)>;
  using PeerReader = std::function<ipc::SocketCaller(int socket_fd)>;

  AttachedConnection(CheckCallerFn check_caller, ForgetFn forget, std::string not_connected_text,
                     PeerReader read_peer = nullptr);

  boost::asio::awaitable<void> AttachAsync(UnixSocket& socket, const ipc::SocketCaller& caller,
                                           base::CancellationToken cancel);
  int32_t ProcessId() const override { return process_id_.load(); }
  UnixSocket& Pipe() override;
  ipc::CallerCheck CheckCaller() override;
  boost::asio::awaitable<void> ClosePipeAsync() override;
  boost::asio::awaitable<void> DisposeAsync() override;
  base::CancellationToken Connected() const { return connected_.Token(); }
  // Until a connection attached; a wait that ends otherwise (by `cancel` included) disposes the
  // slot, so it is let go before the cancellation error passes on.
  boost::asio::awaitable<void> WaitConnectedAsync(base::CancellationToken cancel);

 private:
  CheckCallerFn check_caller_;
  ForgetFn forget_;
  std::string not_connected_text_;
  PeerReader read_peer_;
  base::CancellationSource connected_;
  base::CancellationSource closed_;
  std::atomic<UnixSocket*> socket_{nullptr};
  std::atomic<int32_t> process_id_{0};
  std::atomic<bool> disposed_{false};
};

struct LaunchdPrint {
  // Whether launchctl's "procinfo" text shows process `pid` of audit session `asid` running
  // the job `label` of a login window's domain. `start_time`, when given, must also be the
  // block's "start time" (low 32 bits compared), so that a reused pid can't pass.
  static bool IsLoginWindowAgent(const std::string& procinfo, const std::string& label, int32_t pid,
                                 int32_t asid, std::optional<uint32_t> start_time = std::nullopt);
};

struct LoginWindowAgent {
  static constexpr const char* kLabel = "com.qk.vrx.remote-desktop.agent";
  // launchctl's "procinfo" output for the process, when it ran and exited 0 within 2 s.
  static std::optional<std::string> Procinfo(int32_t pid, const std::string& launchctl);
  // The caller is the login window's agent job, and still the process it was when it connected.
  static bool Runs(const ipc::SocketCaller& caller, const std::string& launchctl);
};

class HelperConnections final : public IHelperAttacher,
                                public std::enable_shared_from_this<HelperConnections> {
 public:
  using ConsoleReader = std::function<ConsoleUser()>;
  using IsLoginWindowAgentFn = std::function<bool(const ipc::SocketCaller&)>;
  // How long a new slot waits for the socket to give back the slot of the connection before:
  // a handler that returns late only delays the next agent, and past this the next agent is
  // launched anyway (refused as busy, it is started again after the supervisor's back-off).
  static constexpr std::chrono::seconds kSlotWaitBound{5};

  explicit HelperConnections(ConsoleReader read_console, IsLoginWindowAgentFn is_login_window_agent,
                             AttachedConnection::PeerReader read_peer = nullptr);

  // Under the lock: clears both slots, runs the spawn, keeps its result as the launched slot.
  std::shared_ptr<SocketHelperProcess> Launch(
      const std::function<std::shared_ptr<SocketHelperProcess>()>& factory);

  // Waits for a free slot on the socket before the login window's agent is waited for.
  boost::asio::awaitable<std::shared_ptr<IAttachedHelper>> WaitForConnectionAsync(
      int32_t audit_session_id, base::CancellationToken cancel) override;

  // The socket whose free slot is waited for, once it listens (held weakly: the listener holds
  // this registry); until then nothing is waited for.
  void WaitForSlotsOf(std::weak_ptr<ipc::SocketListener> listener);
  // Until the socket has given back the slot of the connection before (its handler returns only
  // after the registry let it go, and the next agent can connect before that), at most
  // `kSlotWaitBound`. Throws the cancellation error when `cancel` fires.
  boost::asio::awaitable<void> WaitForFreeSlotAsync(base::CancellationToken cancel);

  // The listener's admission check and handler of "helper.sock".
  ipc::CallerCheck CheckPeer(const ipc::SocketCaller& caller);
  boost::asio::awaitable<void> HandleAsync(UnixSocket& socket, ipc::SocketCaller caller,
                                           base::CancellationToken cancel);

  ipc::CallerCheck Check(const ipc::SocketCaller& caller, const SocketHelperProcess& process) const;
  ipc::CallerCheck CheckAgent(const ipc::SocketCaller& caller) const;
  void Forget(const SocketHelperProcess* process);
  void Forget(const AttachedConnection* connection);

  const AttachedConnection::PeerReader& PeerReaderFn() const { return read_peer_; }

 private:
  ConsoleReader read_console_;
  IsLoginWindowAgentFn is_login_window_agent_;
  AttachedConnection::PeerReader read_peer_;
  std::mutex mutex_;
  std::shared_ptr<SocketHelperProcess> launched_;
  std::shared_ptr<AttachedConnection> awaited_;
  std::weak_ptr<ipc::SocketListener> listener_;
};

}  // namespace trd::daemon::supervision
