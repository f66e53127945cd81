// The indicator supervision's log events, written through the event table of the daemon's
// catalogue: the supervisor and its service, the socket's refusals, the grants, the local
// Stop and Close, and the indicator menu's requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/clock.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/logging/supervision_events.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/indicator_end.h"
#include "daemon/ipc/indicator_menu_log.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/supervision/helper_link.h"

namespace trd::daemon::supervision {

using remote::CloseOutcome;

class IndicatorSupervisorLog final : public ipc::IIndicatorMenuLog {
 public:
  // `clock` times the refusals' limit of one entry of a kind a minute.
  explicit IndicatorSupervisorLog(
      host::logging::Logger logger,
      std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance())
      : log_(std::move(logger)), refusals_(host::logging::LogRateLimit::kRefusals, clock) {}
  explicit IndicatorSupervisorLog(
      const host::logging::LoggerFactory& factory,
      std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance())
      : log_(factory), refusals_(host::logging::LogRateLimit::kRefusals, clock) {}

  void LogWaitingForUser() const { log_.Log<"LogWaitingForUser">(); }
  // A refused handshake: the caller check's verdict (605) or the other outcome (606).
  void NotAccepted(int32_t pid, const ipc::IndicatorAccept& accept) const {
    if (accept.Outcome == ipc::IndicatorAcceptOutcome::CallerRejected) {
      log_.LogWith<"LogCallerRejected">(accept.Error, pid, accept.Caller);
    } else {
      log_.LogWith<"LogNotAccepted">(accept.Error, pid, accept.Outcome);
    }
  }
  void LogAccepted(int32_t pid) const { log_.Log<"LogAccepted">(pid); }
  // A protocol violation is an abnormal end (609); a close or a lost connection is not (608).
  void Ended(int32_t pid, const ipc::IndicatorEnd& end) const {
    if (end.Reason == ipc::IndicatorEndReason::ProtocolViolation) {
      log_.LogWith<"LogEndedAbnormally">(end.Error, pid, end.Reason);
    } else {
      log_.LogWith<"LogEnded">(end.Error, pid, end.Reason);
    }
  }
  void LocalStop(int32_t ended) const { log_.Log<"LogLocalStop">(ended); }
  void LogUserChanged(int32_t pid) const { log_.Log<"LogUserChanged">(pid); }
  void LogBackingOff(std::chrono::nanoseconds delay, int32_t failures) const {
    log_.Log<"LogBackingOff">(delay, failures);
  }
  void LogWaitingForAttach(int32_t session) const { log_.Log<"LogWaitingForAttach">(session); }
  void LogAttached(int32_t pid) const { log_.Log<"LogAttached">(pid); }
  void LogSocketListening() const { log_.Log<"LogSocketListening">(); }
  // One entry of a kind per minute: any local user can connect as often as they like. A peer
  // other than the one awaited (wrong user, session or process) is routine: Debug.
  void Refused(const ipc::SocketRefusal& refusal) const {
    const std::optional<uint64_t> held_back = refusals_.Take(ipc::RefusalKind(refusal));
    if (!held_back) return;
    if (refusal.Reason == ipc::SocketRefusalReason::CallerRejected &&
        (refusal.Check == ipc::CallerCheck::WrongAccount ||
         refusal.Check == ipc::CallerCheck::WrongSession ||
         refusal.Check == ipc::CallerCheck::WrongProcess)) {
      log_.LogHeldBack<"LogNotAwaited">(*held_back, refusal.Check);
    } else {
      log_.LogWithHeldBack<"LogRefused">(*held_back, refusal.Error, refusal.Reason, refusal.Check);
    }
  }
  void HandlerFault(std::exception_ptr error) const { log_.LogWith<"LogHandlerFault">(error); }
  void ConsoleWatchFault(std::exception_ptr error) const {
    log_.LogWith<"LogConsoleWatchFault">(error);
  }
  void LogSocketStopped(std::exception_ptr error) const { log_.LogWith<"LogSocketStopped">(error); }
  void GrantsRequested(pb::HelperGrant grant, GrantsRequestOutcome outcome) const {
    if (outcome == GrantsRequestOutcome::Held) {
      log_.Log<"LogGrantsHeld">(grant);
    } else {
      log_.Log<"LogGrantsSent">(grant);
    }
  }
  void UpdateCheckRequested() const { log_.Log<"LogUpdateCheckRequested">(); }
  void LogUninstallRightNotRegistered() const { log_.Log<"LogUninstallRightNotRegistered">(); }
  void LocalClose(CloseOutcome outcome, int32_t ended) const {
    log_.Log<"LogLocalClose">(outcome, ended);
  }

  // The menu's events.
  void LogSupportFileRequested() const override { log_.Log<"LogSupportFileRequested">(); }
  void SupportFileNotMade(std::exception_ptr failure) const override {
    log_.LogWith<"LogSupportFileNotMade">(failure);
  }
  void LogUninstallNotAuthorized() const override { log_.Log<"LogUninstallNotAuthorized">(); }
  void LogUninstallStarted(const std::string& output) const override {
    log_.Log<"LogUninstallStarted">(output);
  }
  void UninstallNotStarted(const std::string& reason) const override {
    log_.Log<"LogUninstallNotStarted">(reason);
  }
  void LogUninstallEnded(const std::string& output) const override {
    log_.Log<"LogUninstallEnded">(output);
  }

 private:
  host::logging::EventLog<host::logging::IndicatorSupervisorLogEvents> log_;
  mutable host::logging::LogRateLimit refusals_;
};

}  // namespace trd::daemon::supervision
