#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace trd::daemon::sessions {

// A PC/AT set-1 make code; `Extended` keys are sent with the E0 prefix.
struct ScanCode {
  uint32_t Code = 0;
  bool Extended = false;
  bool operator==(const ScanCode&) const = default;
};

// The fixed table from W3C KeyboardEvent code names to scan codes. Names
// compare exactly (case-sensitive).
class KeyCodes {
 public:
  static std::optional<ScanCode> Lookup(std::string_view name);
  // Every entry in the table's order.
  static const std::vector<std::pair<std::string_view, ScanCode>>& Entries();
};

}  // namespace trd::daemon::sessions
