#include "platform/network/network_interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netpacket/packet.h>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace trd::platform::network {

namespace {

InterfaceKind KindOf(unsigned int flags, unsigned short hardware_type) {
  if ((flags & IFF_LOOPBACK) || hardware_type == ARPHRD_LOOPBACK) return InterfaceKind::Loopback;
  if ((flags & IFF_POINTOPOINT) || hardware_type == ARPHRD_PPP) return InterfaceKind::PointToPoint;
  switch (hardware_type) {
    case ARPHRD_TUNNEL:
    case ARPHRD_TUNNEL6:
    case ARPHRD_SIT:
    case ARPHRD_IPGRE:
    case ARPHRD_NONE:  // tun devices
      return InterfaceKind::Tunnel;
    default:
      return InterfaceKind::Other;
  }
}

bool OperationallyUp(const std::string& name) {
  std::ifstream state("/sys/class/net/" + name + "/operstate");
  std::string word;
  return static_cast<bool>(state >> word) && word == "up";
}

}  // namespace

std::vector<NetworkInterface> ReadNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    throw NetworkInformationException(std::string("The network interfaces couldn't be listed: ") +
                                      std::strerror(errno) + ".");
  }
  std::vector<NetworkInterface> interfaces;
  for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // One packet-family entry per interface carries its hardware address and type.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET || a->ifa_name == nullptr) {
      continue;
    }
    const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
    NetworkInterface i;
    i.name = a->ifa_name;
    i.kind = KindOf(a->ifa_flags, link->sll_hatype);
    i.operational_up = OperationallyUp(i.name);
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    i.hardware_address.assign(link->sll_addr, link->sll_addr + length);
    interfaces.push_back(std::move(i));
  }
  ::freeifaddrs(list);
  return interfaces;
}

}  // namespace trd::platform::network
