#include "daemon/supervision/helper_supervisor_log.h"

#include "daemon/supervision/helper_launch.h"

namespace trd::daemon::supervision {

void HelperSupervisorLog::HealthChanged(int32_t pid,
                                        const std::vector<pb::HelperFault>& faults) const {
  if (faults.empty()) {
    log_.Log<"LogHealthChanged">(pid, "no faults");
  } else {
    log_.Log<"LogHealthChanged">(pid, faults);
  }
}

void HelperSupervisorLog::Ended(int32_t pid, const ipc::HelperEnd& end) const {
  switch (end.Reason) {
    case ipc::HelperEndReason::Hung:
    case ipc::HelperEndReason::ProtocolViolation:
    case ipc::HelperEndReason::FramesStopped:
      log_.LogWith<"LogEndedAbnormally">(end.Error, pid, end.Reason);
      break;
    default:
      log_.LogWith<"LogEnded">(end.Error, pid, end.Reason);
  }
}

void HelperSupervisorLog::Exited(int32_t pid, int32_t code, std::optional<uint64_t> peak) const {
  if (code == 0) {
    log_.Log<"LogExited">(pid, MemoryText(peak));
  } else {
    log_.Log<"LogExitedAbnormally">(pid, HelperChild::Describe(code), MemoryText(peak));
  }
}

std::string HelperSupervisorLog::MemoryText(std::optional<uint64_t> peak) {
  if (!peak) return "peak footprint unknown";
  return "peak footprint " + std::to_string(*peak / 1'048'576) + " MiB of its 1024 MiB cap";
}

}  // namespace trd::daemon::supervision
