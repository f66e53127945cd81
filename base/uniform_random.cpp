#include "base/uniform_random.h"

#include <cstdint>
#include <mutex>
#include <random>

namespace trd::base {

double UniformRandom() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  uint64_t bits;
  {
    std::lock_guard lock(mutex);
    bits = generator();
  }
  // The top 53 bits, so every value is exact and 1 is never reached.
  return static_cast<double>(bits >> 11) / static_cast<double>(uint64_t(1) << 53);
}

}  // namespace trd::base
