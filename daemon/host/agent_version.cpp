#include "daemon/host/agent_version.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::host {

namespace {

int CheckPart(int value, const char* name) {
  if (value < 0 || value > 65535) throw interop::ArgumentOutOfRangeException(name);
  return value;
}

std::optional<int> TryParsePart(std::string_view piece) {
  if (piece.empty() || piece.size() > 5) return std::nullopt;
  if (piece.size() > 1 && piece[0] == '0') return std::nullopt;
  int value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

}  // namespace

AgentVersion::AgentVersion(int major, int minor, int build, int revision)
    : major_(CheckPart(major, "major")),
      minor_(CheckPart(minor, "minor")),
      build_(CheckPart(build, "build")),
      revision_(CheckPart(revision, "revision")) {}

std::optional<AgentVersion> AgentVersion::TryParse(std::string_view text) {
  int parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t dot = text.find('.');
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::optional<int> part = TryParsePart(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return AgentVersion(parts[0], parts[1], parts[2], parts[3]);
}

AgentVersion AgentVersion::OfStamp(std::string_view stamp, std::string_view program) {
  std::optional<AgentVersion> built = TryParse(stamp);
  if (!built) {
    throw interop::InvalidOperationException(std::string(program) +
                                             " has no four-part file version.");
  }
  return *built;
}

AgentVersion AgentVersion::Of() {
  static const AgentVersion built = OfStamp(TRD_BUILD_VERSION, "TovanRemoteDesktop");
  return built;
}

int AgentVersion::CompareTo(const AgentVersion& other) const {
  const auto order = *this <=> other;
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

std::string AgentVersion::ToString() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(build_) +
         "." + std::to_string(revision_);
}

std::string AgentVersion::ToBundleVersion() const {
  return std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(build_);
}

}  // namespace trd::daemon::host
