// A four-part version a.b.c.d, each part 0 to 65535, compared by value.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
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
  // The version of this build: the project's four-part version, stamped by the build. Every
  // part that shows or compares its own version takes it from here, so the text is the same
  // everywhere.
  static AgentVersion Of();
  // The version a build of `program` stamped as `stamp`; a stamp that isn't a four-part
  // version is an `InvalidOperationException` "<program> has no four-part file version.".
  static AgentVersion OfStamp(std::string_view stamp, std::string_view program);

  int Major() const { return major_; }
  int Minor() const { return minor_; }
  int Build() const { return build_; }
  int Revision() const { return revision_; }

  // -1, 0 or 1: the parts compared in order, the first that differs decides.
  int CompareTo(const AgentVersion& other) const;
  // a.b.c.d, in decimal without leading zeros; `TryParse` reads it back.
  std::string ToString() const;
  // a.b.c: the form of an app bundle's short version string.
  std::string ToBundleVersion() const;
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

template <>
struct std::hash<trd::daemon::host::AgentVersion> {
  size_t operator()(const trd::daemon::host::AgentVersion& v) const noexcept {
    uint64_t packed = (uint64_t(v.Major()) << 48) | (uint64_t(v.Minor()) << 32) |
                      (uint64_t(v.Build()) << 16) | uint64_t(v.Revision());
    return std::hash<uint64_t>{}(packed);
  }
};
