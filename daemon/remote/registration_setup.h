// The build's facts for enrollment: what the daemon says about itself when it registers, and
// which backend the build names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "daemon/host/agent_version.h"
#include "daemon/remote/backend_clients.h"
#include "daemon/remote/registration_contract.h"

namespace trd::daemon::remote {

class RegistrationSetup {
 public:
  // This daemon: its version, platform macOS (what the backend knows the product by), the
  // running system's version and the processor architecture.
  static AgentInfo Agent(const host::AgentVersion& version = host::AgentVersion::Of());
  // Desktop, input and clipboard; no privileged control.
  static AgentCapabilities Capabilities() { return AgentCapabilities{true, true, true, false}; }
  static std::optional<std::string> BuiltInEnvironment() {
    return RemoteBackends::BuiltInEnvironment();
  }
  // The base address of the update service for the build's backend environment, or none.
  static std::optional<boost::urls::url> BuiltInUpdateService() {
    return RemoteBackends::UpdateServiceAddressOf(
        RemoteBackends::UpdateServiceOf(BuiltInEnvironment()));
  }
  // 1 when the build has a backend (the enrollment logs that it is built in), else 0.
  static int NoticeOf(const std::optional<boost::urls::url>& api) { return api ? 1 : 0; }
  // "6.1.0-18-amd64" reads as 6.1.0; none when the text doesn't start with two numbers.
  static std::optional<SystemVersion> VersionOf(std::string_view release);
};

}  // namespace trd::daemon::remote
