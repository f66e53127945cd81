#include "platform/screen/testing/simd_target.h"

#include <hwy/targets.h>

#include <cstdlib>
#include <cstring>

#include "platform/screen/nv12_converter.h"

namespace trd::platform::screen::testing {

namespace {
int64_t forced = 0;  // what UseSimdTarget set last
}  // namespace

std::vector<SimdTarget> SupportedSimdTargets() {
  const int64_t before = forced;
  std::vector<SimdTarget> targets;
  // Everything the processor has, whatever is forced now.
  UseSimdTarget(0);
  // The ones the converter is built for are those it then says it runs on.
  for (int64_t bits : hwy::SupportedAndGeneratedTargets()) {
    UseSimdTarget(bits);
    if (std::strcmp(Nv12ConverterTarget(), hwy::TargetName(bits)) == 0)
      targets.push_back({bits, hwy::TargetName(bits)});
  }
  UseSimdTarget(before);
  return targets;
}

void UseSimdTarget(int64_t bits) {
  forced = bits;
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
