#include "daemon/supervision/helper_supervisor_timings.h"

#include "base/time_text.h"
#include "daemon/host/interop/failure.h"

namespace trd::daemon::supervision {

const HelperSupervisorTimings& HelperSupervisorTimings::Default() {
  static const HelperSupervisorTimings timings;
  return timings;
}

std::string LogText(const HelperSupervisorTimings& t) {
  std::string out = "HelperSupervisorTimings { ";
  bool first = true;
  auto field = [&](const char* name, std::chrono::nanoseconds value) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += " = ";
    base::AppendTimeSpan(out, value);
  };
  field("StartTimeout", t.StartTimeout);
  field("HandshakeTimeout", t.HandshakeTimeout);
  field("LivenessTimeout", t.LivenessTimeout);
  field("ExitGrace", t.ExitGrace);
  field("StableRun", t.StableRun);
  field("FirstBackoff", t.FirstBackoff);
  field("MaxBackoff", t.MaxBackoff);
  field("SessionRecheck", t.SessionRecheck);
  field("OwnerRecheck", t.OwnerRecheck);
  field("FirstGrantsRecheck", t.FirstGrantsRecheck);
  field("MaxGrantsRecheck", t.MaxGrantsRecheck);
  field("GrantsPoll", t.GrantsPoll);
  field("GrantsPromptFloor", t.GrantsPromptFloor);
  field("GrantsRestartQuiet", t.GrantsRestartQuiet);
  field("FrameTimeout", t.FrameTimeout);
  field("FramesPoll", t.FramesPoll);
  out += " }";
  return out;
}

std::chrono::nanoseconds Backoff(int32_t failures, std::chrono::nanoseconds first,
                                 std::chrono::nanoseconds max) {
  if (failures <= 0) throw host::interop::ArgumentOutOfRangeException("failures");
  std::chrono::nanoseconds delay = first;
  for (int32_t i = 1; i < failures && delay < max; ++i) delay *= 2;
  return delay < max ? delay : max;
}

}  // namespace trd::daemon::supervision
