// The indicator supervision's log events, written through the event table of the daemon's
// catalogue. So far the events of the local actions: the local Stop (610) and the indicator
// menu's Close (636).
#pragma once

#include <cstdint>

#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/supervision_events.h"
#include "daemon/remote/active_sessions.h"

namespace trd::daemon::supervision {

using remote::CloseOutcome;

class IndicatorSupervisorLog {
 public:
  explicit IndicatorSupervisorLog(host::logging::Logger logger) : log_(std::move(logger)) {}
  explicit IndicatorSupervisorLog(const host::logging::LoggerFactory& factory) : log_(factory) {}

  void LocalStop(int32_t ended) const { log_.Log<"LogLocalStop">(ended); }
  void LocalClose(CloseOutcome outcome, int32_t ended) const {
    log_.Log<"LogLocalClose">(outcome, ended);
  }

 private:
  host::logging::EventLog<host::logging::IndicatorSupervisorLogEvents> log_;
};

}  // namespace trd::daemon::supervision
