// Keeps one agent connected for the audit session that has the console, for the daemon's
// whole life: waits for a session, launches the agent into it (or, at the login window, waits
// for the login window's own agent), serves its connection with the watches beside the read
// loop, stops it (close, grace, kill), classifies the run and starts over, backing off after
// runs that failed while the console stayed on the same session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/task_scope.h"
#include "daemon/ipc/helper_channel.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/grants_watch.h"
#include "daemon/supervision/helper_interfaces.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/supervision/helper_supervisor_log.h"
#include "daemon/supervision/helper_supervisor_timings.h"

namespace trd::daemon::supervision {

enum class HelperRun : int32_t { Stable = 0, SessionChanged = 1, GrantsRecheck = 2, Failed = 3 };
std::string_view LogName(HelperRun run);

class HelperSupervisor : public std::enable_shared_from_this<HelperSupervisor> {
 public:
  using OwnerReader = std::function<ConsoleOwner(int32_t audit_session_id)>;
  using ViewersPresent = std::function<bool()>;

  HelperSupervisor(boost::asio::any_io_executor executor, std::shared_ptr<IHelperLauncher> launcher,
                   std::shared_ptr<ConsoleSessionMonitor> console, OwnerReader read_owner,
                   std::shared_ptr<HelperStatus> status,
                   std::shared_ptr<const HelperSupervisorLog> log, std::shared_ptr<HelperLink> link,
                   std::shared_ptr<IHelperSink> sink,
                   HelperSupervisorTimings timings = HelperSupervisorTimings::Default(),
                   std::shared_ptr<IHelperAttacher> attacher = nullptr,
                   ViewersPresent viewers = nullptr);

  // Runs until `cancel` fires (then ends by cancellation, after stopping its agent); any other
  // end is a failure.
  boost::asio::awaitable<void> RunAsync(base::CancellationToken cancel);

 private:
  // A cancellation scope of the run or of one connection with the loops it started.
  using ScopePtr = std::shared_ptr<base::TaskScope>;
  using PidReader = std::function<std::optional<int32_t>()>;

  ScopePtr Scope(const base::CancellationToken& parent) const;

  boost::asio::awaitable<int32_t> ConsoleSessionAsync(base::CancellationToken cancel);
  boost::asio::awaitable<void> BackOffAsync(std::chrono::nanoseconds delay, int32_t s,
                                            base::CancellationToken cancel);
  void TellMoveNoWatchSaw(int32_t s);
  bool AcceptedBeforeAMove(int32_t s);
  boost::asio::awaitable<HelperRun> RunHelperAsync(int32_t s, base::CancellationToken cancel);
  boost::asio::awaitable<HelperRun> RunAttachedAsync(int32_t s, base::CancellationToken cancel);
  boost::asio::awaitable<bool> ConnectedAsync(std::shared_ptr<IHelperProcess> process,
                                              base::CancellationToken cancel);
  boost::asio::awaitable<void> WatchConsoleAsync(PidReader pid, int32_t s, ScopePtr move);
  boost::asio::awaitable<void> StopAsync(std::shared_ptr<IHelperProcess> process);
  boost::asio::awaitable<std::optional<int32_t>> ExitCodeAsync(
      std::shared_ptr<IHelperProcess> process);
  boost::asio::awaitable<HelperRun> ServeConnectedAsync(
      std::shared_ptr<IHelperConnection> connection, int32_t s, bool launched,
      std::chrono::steady_clock::time_point t0, base::CancellationToken cancel);
  boost::asio::awaitable<ipc::HelperEnd> ReadAsync(std::shared_ptr<IHelperConnection> connection,
                                                   std::shared_ptr<ConsoleViewTracker> tracker,
                                                   std::shared_ptr<GrantsWatch> grants,
                                                   std::shared_ptr<FrameWatch> frames,
                                                   base::CancellationToken token);
  boost::asio::awaitable<void> WriteAsync(std::shared_ptr<IHelperConnection> connection,
                                          HelperQueueReader reader, base::CancellationToken token);
  boost::asio::awaitable<void> WatchFramesAsync(std::shared_ptr<FrameWatch> frames,
                                                HelperQueueReader reader, ScopePtr watch);
  boost::asio::awaitable<void> WatchGrantsAsync(int32_t pid, std::shared_ptr<GrantsWatch> grants,
                                                ScopePtr watch);
  ConsoleOwnerKind KindOf(std::optional<int32_t> session) const;

  boost::asio::any_io_executor executor_;
  std::shared_ptr<IHelperLauncher> launcher_;
  std::shared_ptr<ConsoleSessionMonitor> console_;
  OwnerReader read_owner_;
  std::shared_ptr<HelperStatus> status_;
  std::shared_ptr<const HelperSupervisorLog> log_;
  std::shared_ptr<HelperLink> link_;
  std::shared_ptr<IHelperSink> sink_;
  HelperSupervisorTimings timings_;
  std::shared_ptr<IHelperAttacher> attacher_;
  ViewersPresent viewers_;

  ScreenRecordingRecheck recheck_;
  std::atomic<int32_t> grant_restarts_{0};

  std::mutex move_mutex_;
  std::optional<int32_t> last_session_;
  bool move_told_ = false;
  std::optional<int32_t> told_target_;
};

}  // namespace trd::daemon::supervision
