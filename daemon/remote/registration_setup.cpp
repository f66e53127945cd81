#include "daemon/remote/registration_setup.h"

#include <sys/utsname.h>

#include <charconv>

namespace trd::daemon::remote {

namespace {

std::optional<int> Number(std::string_view& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return value;
}

ProcessorArchitecture BuildArchitecture() {
#if defined(__aarch64__)
  return ProcessorArchitecture::Arm64;
#elif defined(__x86_64__)
  return ProcessorArchitecture::X64;
#else
  return ProcessorArchitecture::Other;
#endif
}

}  // namespace

std::optional<SystemVersion> RegistrationSetup::VersionOf(std::string_view release) {
  SystemVersion version;
  const auto major = Number(release);
  if (!major || release.empty() || release.front() != '.') return std::nullopt;
  release.remove_prefix(1);
  const auto minor = Number(release);
  if (!minor) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  if (!release.empty() && release.front() == '.') {
    release.remove_prefix(1);
    version.build = Number(release);
  }
  return version;
}

AgentInfo RegistrationSetup::Agent(const host::AgentVersion& version) {
  utsname names{};
  std::optional<SystemVersion> system;
  if (::uname(&names) == 0) system = VersionOf(names.release);
  AgentInfo agent = AgentInfo::Of(version, AgentPlatform::MacOS, system.value_or(SystemVersion{}),
                                  BuildArchitecture());
  if (!system) agent.OsVersion.reset();
  return agent;
}

}  // namespace trd::daemon::remote
