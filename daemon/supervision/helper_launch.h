// The launch of the agent into a signed-in user's console session: the trust walk over the
// agent's files, the spawn through "launchctl asuser" with fixed process attributes, the exit
// watch on a thread of its own, the peak memory read at the reap, the child's slot on
// "helper.sock" and the memory cap of 1 GiB.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/task.h"
#include "daemon/host/child_logs.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/helper_interfaces.h"
#include "ipc/shared_limits.h"
#include "platform/launchd/audit_sessions.h"

namespace trd::daemon::supervision {

class HelperConnections;

// The exit codes as the daemon knows them: the agent's, then two of its own.
enum class HelperExitCode : int32_t {
  ServiceClosed = 0,
  Disconnected = 1,
  InvalidArguments = 2,
  UntrustedServer = 3,
  NoService = 4,
  AccessDenied = 5,
  VersionMismatch = 6,
  ProtocolViolation = 7,
  Terminated = 8,
  NoWindow = 9,
};

struct HelperPaths {
  // The agent's full path inside the install directory; argument errors "installDirectory",
  // "executable", "A path can't hold a NUL.", "The install directory is a full path.", "The
  // helper is a file inside the install directory.".
  static std::string Executable(const std::string& install_directory,
                                const std::string& executable);
  // Why the agent's files can't be trusted, or none: the file, every parent up to "/", and all
  // of the innermost ".app" bundle around it must be root's (or `expected_owner`'s), writable
  // by nobody else, free of links and of access control lists.
  static std::optional<std::string> Untrusted(const std::string& path, uint32_t expected_owner);
};

// The spawn-attribute step that disclaims responsibility for the child; none where the system
// offers none. On this system a spawned process is never charged to its parent, so the
// default provider's step does nothing.
using DisclaimOperation = std::function<int(void* attributes)>;
using DisclaimProvider = std::function<std::optional<DisclaimOperation>()>;
DisclaimProvider DefaultDisclaim();

// One spawned process, watched until it ends and is reaped.
class HelperChild : public std::enable_shared_from_this<HelperChild> {
 public:
  // Starts the exit watch ("helper <pid> exit"); an `IoException` when it can't be started.
  static std::shared_ptr<HelperChild> Watch(pid_t pid);
  ~HelperChild();

  pid_t ProcessId() const { return pid_; }
  base::CancellationToken Exited() const { return exited_.Token(); }
  std::optional<int32_t> ExitCode() const;
  bool HasBeenReaped() const;
  bool TerminatedByUs() const;
  std::optional<uint64_t> PeakFootprint() const;
  // SIGKILL, unless the process was reaped (its pid may belong to another process by now).
  void Terminate();
  // The footprint now (resident set), none once reaped or unreadable.
  std::optional<uint64_t> FootprintBytes() const;

  static int32_t ExitCodeOf(int wait_status, bool terminated_by_us);
  static std::string Describe(int32_t code);
  static void KillAndReap(pid_t pid);

 private:
  explicit HelperChild(pid_t pid) : pid_(pid) {}
  static void WatchExit(std::shared_ptr<HelperChild> self);
  bool TryEnd();

  const pid_t pid_;
  std::optional<uint64_t> start_time_;  // read at the spawn; exec keeps it
  base::CancellationSource exited_;
  mutable std::mutex mutex_;
  bool reaped_ = false;
  bool terminated_by_us_ = false;
  std::optional<uint64_t> peak_;
  std::optional<int32_t> code_;
};

// An agent an earlier daemon left running, and whether it was ended.
struct LeftoverAgent {
  int32_t ProcessId = 0;
  bool Ended = false;
  friend bool operator==(const LeftoverAgent&, const LeftoverAgent&) = default;
};

class HelperLauncher {
 public:
  static constexpr const char* kEnvironment = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

  HelperLauncher(const std::string& install_directory, const std::string& executable,
                 std::vector<std::string> arguments, DisclaimProvider disclaim,
                 uint32_t expected_owner, bool new_process_group, std::string launchctl);

  // Spawns "launchctl asuser <uid> <agent> [arguments]": signals at their defaults, none
  // blocked, no descriptor but 0 (/dev/null), 1 (/dev/null) and 2 (the log or /dev/null),
  // working directory "/", only PATH in the environment.
  std::shared_ptr<HelperChild> Launch(uint32_t user_id,
                                      const host::interop::FileDescriptor* log) const;

  // Ends the agents that an earlier daemon launched and left running (a daemon killed while its
  // agent was stopped, say), so that no second agent runs beside this daemon's: every live
  // process that "launchctl asuser" recorded in a console session, runs no job of the service
  // manager (the login window's agent does) and runs this launcher's executable. Each gets
  // SIGKILL and `wait` to exit. Records whose process is gone are removed.
  boost::asio::awaitable<std::vector<LeftoverAgent>> EndLeftoversAsync(
      const platform::launchd::AuditSessionRegistry& registry,
      std::chrono::milliseconds wait) const;

  // Standard input is a terminal whose foreground group is this process's.
  static bool InATerminalsForeground();
  const std::string& Executable() const { return executable_; }

 private:
  std::string executable_;
  std::vector<std::string> arguments_;
  DisclaimProvider disclaim_;
  uint32_t expected_owner_;
  bool new_process_group_;
  std::string launchctl_;
};

struct HelperMemoryCap {
  uint64_t LimitBytes = trd::ipc::HelperLimits::memoryLimitBytes;
  std::chrono::milliseconds Every{1000};
  std::function<void(int32_t pid, uint64_t footprint)> Exceeded;
};

class SocketHelperProcess final : public IHelperProcess,
                                  public std::enable_shared_from_this<SocketHelperProcess> {
 public:
  static std::shared_ptr<SocketHelperProcess> Start(boost::asio::any_io_executor executor,
                                                    std::shared_ptr<HelperChild> child,
                                                    int32_t session_id,
                                                    std::weak_ptr<HelperConnections> connections,
                                                    HelperMemoryCap cap);

  int32_t ProcessId() const override { return child_->ProcessId(); }
  UnixSocket& Pipe() override;
  ipc::CallerCheck CheckCaller() override;
  boost::asio::awaitable<void> ClosePipeAsync() override;
  base::CancellationToken Connected() const override { return connected_.Token(); }
  base::CancellationToken Exited() const override { return child_->Exited(); }
  std::optional<int32_t> ExitCode() const override { return child_->ExitCode(); }
  void Terminate() override { child_->Terminate(); }
  std::optional<uint64_t> PeakFootprint() const override { return child_->PeakFootprint(); }
  boost::asio::awaitable<void> DisposeAsync() override;

  // The registry's hand-over of the connection from the child's pid; holds it until the pipe
  // is closed or `cancel` fires.
  boost::asio::awaitable<void> AttachAsync(UnixSocket& socket, base::CancellationToken cancel);

  const std::shared_ptr<HelperChild>& Child() const { return child_; }
  int32_t SessionId() const { return session_id_; }

 private:
  SocketHelperProcess(std::shared_ptr<HelperChild> child, int32_t session_id,
                      std::weak_ptr<HelperConnections> connections)
      : child_(std::move(child)), session_id_(session_id), connections_(std::move(connections)) {}
  static boost::asio::awaitable<void> WatchMemory(std::shared_ptr<HelperChild> child,
                                                  HelperMemoryCap cap,
                                                  base::CancellationToken cancel);

  std::shared_ptr<HelperChild> child_;
  int32_t session_id_;
  std::weak_ptr<HelperConnections> connections_;
  base::CancellationSource connected_;
  base::CancellationSource closed_;
  std::atomic<UnixSocket*> socket_{nullptr};
  std::atomic<bool> disposed_{false};
  base::CancellationSource memory_stop_;
  base::Task<> memory_watch_;
};

class SocketHelperLauncher final : public IHelperLauncher {
 public:
  using ConsoleReader = std::function<ConsoleUser()>;
  SocketHelperLauncher(boost::asio::any_io_executor executor,
                       std::shared_ptr<HelperLauncher> launcher,
                       std::shared_ptr<HelperConnections> connections, ConsoleReader read_console,
                       std::shared_ptr<host::ChildLogFolder> child_logs, HelperMemoryCap cap);

  std::shared_ptr<IHelperProcess> Launch(int32_t audit_session_id) override;
  // Until the socket's slot of the connection before is free.
  boost::asio::awaitable<void> WaitUntilAdmissibleAsync(base::CancellationToken cancel) override;

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<HelperLauncher> launcher_;
  std::shared_ptr<HelperConnections> connections_;
  ConsoleReader read_console_;
  std::shared_ptr<host::ChildLogFolder> child_logs_;
  HelperMemoryCap cap_;
};

}  // namespace trd::daemon::supervision
