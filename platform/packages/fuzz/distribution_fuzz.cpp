// Fuzzes the "Distribution" document of a downloaded package, as the updater reads it for the
// product's version. No input may crash, reach the network or load another document; a
// version comes only from a document within the size limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/packages/distribution.h"

using trd::platform::packages::Distribution;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const auto version = Distribution::ProductVersion(document, "com.qk.vrx.remote-desktop");
  if (version && (size > Distribution::kMaxBytes || version->empty())) __builtin_trap();
  return 0;
}
