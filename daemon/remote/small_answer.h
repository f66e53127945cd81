// The backend's small JSON answers (the access key's record, the audit upload's
// acknowledgement): at most 4,096 bytes, nesting at most 4; the one member of a name in the
// top-level object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trd::daemon::remote {

// A small JSON answer (at most 4,096 bytes, nesting at most 4): the one member of that name
// in the top-level object, or none.
struct SmallAnswer {
  static constexpr std::size_t kMaxBytes = 4096;
  enum class Verdict { Found, TooLong, Lacking };
  static Verdict ReadBool(std::span<const uint8_t> bytes, std::string_view name, bool& value);
  static Verdict ReadUInt64(std::span<const uint8_t> bytes, std::string_view name, uint64_t& value);
};

}  // namespace trd::daemon::remote
