// The network readings that registration sends: every interface except loopback,
// point-to-point and tunnel ones, with its hardware address and whether it is up.
#pragma once

#include <optional>
#include <vector>

#include "daemon/remote/registration_contract.h"
#include "platform/network/network_interfaces.h"

namespace trd::daemon::remote {

class SystemNetwork {
 public:
  // The readings in the system's order; lets platform::network::NetworkInformationException
  // through.
  static std::vector<InterfaceReading> Read();
  // One interface's reading, or none for the kinds that are skipped.
  static std::optional<InterfaceReading> Reading(const platform::network::NetworkInterface& i);
};

}  // namespace trd::daemon::remote
