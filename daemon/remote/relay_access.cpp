#include "daemon/remote/relay_access.h"

#include "daemon/host/interop/failure.h"
#include "daemon/remote/machine_credential.h"
#include "daemon/remote/remote_contract.h"

namespace trd::daemon::remote {

bool operator==(const IceServer& a, const IceServer& b) {
  auto same_secret = [](const std::optional<base::SecretText>& x,
                        const std::optional<base::SecretText>& y) {
    return x.has_value() == y.has_value() && (!x || x->View() == y->View());
  };
  return a.Urls == b.Urls && a.Username == b.Username && same_secret(a.Credential, b.Credential);
}

RelayAccess RelayAccess::From(const MachineCredential* credential) {
  if (credential == nullptr) throw host::interop::ArgumentException("credential");
  return RelayAccess{credential->Relay, credential->Token, credential->IceServers,
                     credential->AccessKey, credential->DeviceId};
}

bool operator==(const RelayAccess& a, const RelayAccess& b) {
  return a.Relay.buffer() == b.Relay.buffer() && a.Credential == b.Credential &&
         a.IceServers == b.IceServers && a.AccessKey == b.AccessKey && a.DeviceId == b.DeviceId;
}

std::string LogText(const RelayAccess& access) {
  return "RelayAccess { Relay = " + HostOf(access.Relay) +
         ", IceServers = " + std::to_string(access.IceServers.size()) +
         ", AccessKey = " + (access.AccessKey ? "kept" : "none") + " }";
}

}  // namespace trd::daemon::remote
