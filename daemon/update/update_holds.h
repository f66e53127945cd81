// New sessions held off for an updater started by hand (the `update` verb), which asks the
// running daemon over the control socket before it starts one.
//
// `UpdateHolds` is the daemon's side: a request takes the update hold of `ActiveSessions` when
// no session is connected, and the hold is kept while "updater.lock" is held, for at most an
// hour after the last request, looked at once a second. A lock that can't be looked at never
// keeps sessions out. While the daemon's own update check holds sessions, a request is held
// without a hold of its own, and the watch takes one as soon as the check's is lifted.
//
// `DaemonUpdateHold` is the command line's side: one request with a time limit.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/host/clock.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/update_events.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/update/update_folder.h"

namespace trd::daemon::update {

class UpdateHolds {
 public:
  static constexpr std::chrono::seconds kPoll{1};
  static constexpr std::chrono::seconds kLimit{3600};

  // Whether an updater holds the updates folder's lock (input/output and access failures
  // count as not).
  using UpdaterRunning = std::function<bool()>;

  // A missing part is an `ArgumentException` naming it ("sessions", "updaterRunning", "time").
  UpdateHolds(boost::asio::any_io_executor executor,
              std::shared_ptr<remote::ActiveSessions> sessions, UpdaterRunning updater_running,
              std::shared_ptr<host::IClock> time, const host::logging::LoggerFactory& loggers);
  // The daemon's form: the lock of `folder`, on the system clock.
  UpdateHolds(boost::asio::any_io_executor executor,
              std::shared_ptr<remote::ActiveSessions> sessions,
              std::shared_ptr<const UpdateFolder> folder,
              const host::logging::LoggerFactory& loggers);
  // Ends the watch, which lifts the hold it owns.
  ~UpdateHolds();
  UpdateHolds(const UpdateHolds&) = delete;
  UpdateHolds& operator=(const UpdateHolds&) = delete;

  // A request of an updater: HELD, or SESSION_CONNECTED when a session is connected (nothing
  // is held then). A request while holding renews the hour. Any thread.
  pb::UpdateHoldOutcome Hold();
  void Dispose();

 private:
  struct State;
  static boost::asio::awaitable<void> WatchAsync(std::shared_ptr<State> state);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
};

// The command line's request to the running daemon. `Request` reaches the daemon within
// its first argument (connect, check the server is root's, send the update-hold request)
// and gives the answer's outcome, or none when the answer holds none; it fails when the
// daemon can't be reached or isn't trusted.
class DaemonUpdateHold {
 public:
  static constexpr std::chrono::seconds kConnectLimit{5};
  using Request = std::function<boost::asio::awaitable<std::optional<pb::UpdateHoldOutcome>>(
      std::chrono::nanoseconds connect_limit, base::CancellationToken cancel)>;

  // A missing request function is an `ArgumentException` "client".
  DaemonUpdateHold(std::chrono::nanoseconds limit, Request request);

  // The daemon's outcome, or none when it couldn't be had within the limit: a server that
  // isn't trusted, a socket, protocol or input/output failure all give none. Only the
  // caller's own cancellation propagates.
  boost::asio::awaitable<std::optional<pb::UpdateHoldOutcome>> RequestAsync(
      base::CancellationToken cancel);

 private:
  std::chrono::nanoseconds limit_;
  Request request_;
};

// Whether a control request's failure means only that the daemon couldn't be had: not
// reachable, a server that isn't trusted (an input/output failure), a socket, protocol or
// input/output failure, or a cancellation (the caller tells its own from a limit's).
bool DaemonUnreachable(const std::exception& failure);

}  // namespace trd::daemon::update
