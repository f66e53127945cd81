// The companion socket's log class: its events (2301 to 2318) and the wrappers that choose
// among them.
#pragma once

#include <cstdint>
#include <exception>

#include "Ipc/local_ipc.pb.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/logging/logger.h"
#include "daemon/host/logging/service_events.h"
#include "daemon/ipc/handshake.h"
#include "daemon/ipc/indicator_end.h"
#include "daemon/ipc/socket_listener.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/supervision/helper_link.h"

namespace trd::daemon::ipc {

class CompanionLog {
 public:
  explicit CompanionLog(const host::logging::LoggerFactory& loggers) : log_(loggers) {}

  // A peer that isn't the console user's companion app is refused quietly (Debug); any other
  // refusal (a busy socket, an unreadable peer) is a warning. One entry of a kind a minute.
  void Refused(const SocketRefusal& refusal);
  void HandlerFault(std::exception_ptr failure) const { log_.LogWith<"LogHandlerFault">(failure); }
  void ConsoleWatchFault(std::exception_ptr failure) const {
    log_.LogWith<"LogConsoleWatchFault">(failure);
  }
  void SocketStopped(std::exception_ptr failure) const {
    log_.LogWith<"LogSocketStopped">(failure);
  }
  void NotAccepted(int32_t process_id, const ChannelAccept& accept) const;
  void Ended(int32_t process_id, const IndicatorEnd& end) const;
  void ConsoleChanged(int32_t process_id) const { log_.Log<"LogConsoleChanged">(process_id); }
  void LocalStop(int32_t ended) const { log_.Log<"LogLocalStop">(ended); }
  void LocalClose(remote::CloseOutcome outcome, int32_t ended) const {
    log_.Log<"LogLocalClose">(outcome, ended);
  }
  void LocalReopen(int32_t started, int32_t not_started) const {
    log_.Log<"LogLocalReopen">(started, not_started);
  }
  void UpdateCheckRequested() const { log_.Log<"LogUpdateCheckRequested">(); }
  void GrantsRequested(pb::HelperGrant grant, supervision::GrantsRequestOutcome outcome) const {
    log_.Log<"LogGrantsRequested">(grant, outcome);
  }

  void LogListening() const { log_.Log<"LogListening">(); }
  void LogNoSignIn(int32_t process_id) const { log_.Log<"LogNoSignIn">(process_id); }
  void LogAccepted(int32_t process_id) const { log_.Log<"LogAccepted">(process_id); }
  void LogReopenIgnored() const { log_.Log<"LogReopenIgnored">(); }
  void LogReopenNotRecorded() const { log_.Log<"LogReopenNotRecorded">(); }

 private:
  host::logging::EventLog<host::logging::CompanionLogEvents> log_;
  host::logging::LogRateLimit refusals_;  // one entry of a kind per minute
};

}  // namespace trd::daemon::ipc
