// The supervision's log events, written through the event table of the daemon's catalogue.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/logging/supervision_events.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/helper_channel.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/supervision/console_session.h"
#include "daemon/supervision/helper_interfaces.h"
#include "daemon/supervision/helper_supervisor_timings.h"

namespace trd::daemon::supervision {

class HelperSupervisorLog {
 public:
  explicit HelperSupervisorLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  explicit HelperSupervisorLog(const host::logging::LoggerFactory& factory) : log_(factory) {}

  void LogStopping() const { log_.Log<"LogStopping">(); }
  void LogWaitingForConsoleSession() const { log_.Log<"LogWaitingForConsoleSession">(); }
  void LaunchFailed(int32_t session, const HelperLaunchException& e) const {
    log_.LogWith<"LogLaunchFailed">(e, session, e.Failure());
  }
  void LogStarted(int32_t pid, int32_t session) const { log_.Log<"LogStarted">(pid, session); }
  void LogNotConnected(int32_t pid) const { log_.Log<"LogNotConnected">(pid); }
  void NotAccepted(int32_t pid, const ipc::HelperAccept& accept) const {
    if (accept.Outcome == ipc::HelperAcceptOutcome::CallerRejected) {
      log_.LogWith<"LogCallerRejected">(accept.Error, pid, accept.Caller);
    } else {
      log_.LogWith<"LogNotAccepted">(accept.Error, pid, accept.Outcome);
    }
  }
  void LogAccepted(int32_t pid, int64_t milliseconds) const {
    log_.Log<"LogAccepted">(pid, milliseconds);
  }
  void HealthChanged(int32_t pid, const std::vector<pb::HelperFault>& faults) const;
  void ViewChanged(int32_t pid, const ConsoleView& view) const {
    log_.Log<"LogViewChanged">(pid, view.Desktop, view.Owner.Kind());
  }
  void Ended(int32_t pid, const ipc::HelperEnd& end) const;
  void ConsoleSessionChanged(int32_t pid, int32_t helper_session,
                             std::optional<int32_t> console) const {
    if (console) {
      log_.Log<"LogConsoleSessionChanged">(pid, helper_session, *console);
    } else {
      log_.Log<"LogConsoleDetached">(pid, helper_session);
    }
  }
  void Exited(int32_t pid, int32_t code, std::optional<uint64_t> peak) const;
  void LogExitUnconfirmed(int32_t pid) const { log_.Log<"LogExitUnconfirmed">(pid); }
  void LogBackingOff(std::chrono::nanoseconds delay, int32_t failures) const {
    log_.Log<"LogBackingOff">(delay, failures);
  }
  void LogSocketListening() const { log_.Log<"LogSocketListening">(); }
  // One entry of a kind per minute.
  void Refused(const ipc::SocketRefusal& refusal) const {
    const std::optional<uint64_t> held_back = refusals_.Take(ipc::RefusalKind(refusal));
    if (!held_back) return;
    log_.LogWithHeldBack<"LogRefused">(*held_back, refusal.Error, refusal.Reason, refusal.Check);
  }
  void HandlerFault(std::exception_ptr error) const { log_.LogWith<"LogHandlerFault">(error); }
  void ConsoleWatchFault(std::exception_ptr error) const {
    log_.LogWith<"LogConsoleWatchFault">(error);
  }
  void LogSocketStopped(std::exception_ptr error) const { log_.LogWith<"LogSocketStopped">(error); }
  // An agent an earlier daemon left running (an entry of no catalogued event).
  void Leftover(int32_t pid, bool ended) const {
    log_.GetLogger().Write(host::logging::LogLevel::Warning, 0,
                           "Session helper " + std::to_string(pid) +
                               ", left running by an earlier daemon, " +
                               (ended ? "was ended." : "didn't exit after being terminated."));
  }
  void OverMemoryCap(int32_t pid, uint64_t footprint) const {
    log_.Log<"LogOverMemoryCap">(pid, (footprint + 1'048'575) / 1'048'576, 1024);
  }
  void LogWaitingForAttach() const { log_.Log<"LogWaitingForAttach">(); }
  void LogAttached(int32_t pid) const { log_.Log<"LogAttached">(pid); }
  void LogReplacingForScreenRecording(int32_t pid, std::chrono::nanoseconds after) const {
    log_.Log<"LogReplacingForScreenRecording">(pid, after);
  }
  void LogReplacingForGrantsTurnedOn(int32_t pid) const {
    log_.Log<"LogReplacingForGrantsTurnedOn">(pid);
  }

  // "peak footprint unknown", or "peak footprint <MiB> MiB of its 1024 MiB cap".
  static std::string MemoryText(std::optional<uint64_t> peak);

 private:
  host::logging::EventLog<host::logging::HelperSupervisorLogEvents> log_;
  mutable host::logging::LogRateLimit refusals_;
};

}  // namespace trd::daemon::supervision
