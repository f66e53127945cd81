// A four-part version a.b.c.d, each part 0 to 65535, compared by value.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace trd::daemon::host {

class AgentVersion {
 public:
  AgentVersion() = default;
  // Parts outside 0..65535 are an `ArgumentOutOfRangeException` naming the part.
  AgentVersion(int major, int minor, int build, int revision);

  // Four pieces joined by "."; each 1 to 5 ASCII digits, no leading zero unless the piece is
  // "0", at most 65535. No sign, no blanks, nothing after the fourth piece.
  static std::optional<AgentVersion> TryParse(std::string_view text);
  // The version of this build (the project's four-part version).
  static AgentVersion Of();

  int Major() const { return major_; }
  int Minor() const { return minor_; }
  int Build() const { return build_; }
  int Revision() const { return revision_; }

  std::string ToString() const;
  auto operator<=>(const AgentVersion&) const = default;

 private:
  int major_ = 0;
  int minor_ = 0;
  int build_ = 0;
  int revision_ = 0;
};

// The log text of a version: a.b.c.d.
inline std::string LogText(const AgentVersion& version) { return version.ToString(); }

}  // namespace trd::daemon::host
