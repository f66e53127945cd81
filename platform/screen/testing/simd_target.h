#pragma once

// Test support: the instruction set the colour conversion may use.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace trd::platform::screen::testing {

// The instruction sets the conversion is built for that this processor runs,
// best first, the portable baseline last.
struct SimdTarget {
  int64_t bits = 0;  // 0: whatever the dispatch chooses
  std::string name;
};
std::vector<SimdTarget> SupportedSimdTargets();
// Test parameters print as their name.
inline void PrintTo(const SimdTarget& target, std::ostream* out) { *out << target.name; }

// Makes conversions run on `target` alone until the next call; bits 0 gives
// the choice back to the dispatch.
void UseSimdTarget(int64_t bits);

// With `baseline`, conversions run on the portable kernel that every
// processor has, as if the machine had no wider instruction set; without,
// on the best one the machine has.
void UseBaselineSimd(bool baseline);

// Applies TRD_TEST_SIMD=baseline from the environment, so one test binary
// covers both kernels when ctest runs it twice. True when the baseline is in
// use.
bool ApplySimdTargetFromEnvironment();

}  // namespace trd::platform::screen::testing
