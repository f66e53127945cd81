#include "platform/screen/testing/simd_target.h"

#include <hwy/targets.h>

#include <cstdlib>
#include <cstring>

namespace trd::platform::screen::testing {

std::vector<SimdTarget> SupportedSimdTargets() {
  std::vector<SimdTarget> targets;
  for (int64_t bits : hwy::SupportedAndGeneratedTargets())
    targets.push_back({bits, hwy::TargetName(bits)});
  return targets;
}

void UseSimdTarget(int64_t bits) {
  hwy::SetSupportedTargetsForTest(bits);
  // The next dispatch chooses again.
  hwy::GetChosenTarget().DeInit();
}

void UseBaselineSimd(bool baseline) { UseSimdTarget(baseline ? HWY_STATIC_TARGET : 0); }

bool ApplySimdTargetFromEnvironment() {
  const char* value = std::getenv("TRD_TEST_SIMD");
  const bool baseline = value != nullptr && std::strcmp(value, "baseline") == 0;
  if (baseline) UseBaselineSimd(true);
  return baseline;
}

}  // namespace trd::platform::screen::testing
