// The process-wide source of random jitter: uniform doubles in [0, 1), safe to call from any
// thread. Not for secrets (those come from the kernel's secure source).
#pragma once

namespace trd::base {

double UniformRandom();

}  // namespace trd::base
