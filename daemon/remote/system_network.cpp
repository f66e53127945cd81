#include "daemon/remote/system_network.h"

namespace trd::daemon::remote {

using platform::network::InterfaceKind;

std::optional<InterfaceReading> SystemNetwork::Reading(
    const platform::network::NetworkInterface& i) {
  if (i.kind == InterfaceKind::Loopback || i.kind == InterfaceKind::PointToPoint ||
      i.kind == InterfaceKind::Tunnel) {
    return std::nullopt;
  }
  return InterfaceReading{i.hardware_address, i.operational_up};
}

std::vector<InterfaceReading> SystemNetwork::Read() {
  std::vector<InterfaceReading> readings;
  for (const auto& i : platform::network::ReadNetworkInterfaces()) {
    if (auto r = Reading(i)) readings.push_back(std::move(*r));
  }
  return readings;
}

}  // namespace trd::daemon::remote
