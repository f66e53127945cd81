// The machine's network interfaces as the system lists them: name, kind, whether the
// interface is operationally up, and its hardware address.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace trd::platform::network {

enum class InterfaceKind { Other, Loopback, PointToPoint, Tunnel };

struct NetworkInterface {
  std::string name;
  InterfaceKind kind = InterfaceKind::Other;
  bool operational_up = false;            // the kernel's operational state is "up"
  std::vector<uint8_t> hardware_address;  // possibly empty
};

// The system's interface list can't be read.
class NetworkInformationException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every interface, in the system's order. Throws NetworkInformationException.
std::vector<NetworkInterface> ReadNetworkInterfaces();

}  // namespace trd::platform::network
