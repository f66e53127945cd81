#pragma once

#include "Ipc/local_ipc.pb.h"

namespace trd::daemon::sessions {

// What a valid viewer input message for the agent is; the agent holds the
// same limits.
class InputLimits {
 public:
  static constexpr uint32_t kMaxPosition = 65535;
  static constexpr int32_t kMaxWheel = 1200;
  static constexpr uint32_t kMaxScanCode = 127;
  static constexpr size_t kMaxTextUnits = 4096;

  static bool IsValid(const tovanremotedesktop::ipc::v1::ServiceToHelper& message);
};

}  // namespace trd::daemon::sessions
