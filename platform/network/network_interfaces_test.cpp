#include "platform/network/network_interfaces.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace trd::platform::network {
namespace {

TEST(NetworkInterfaces, ListsTheLoopbackAsLoopback) {
  const std::vector<NetworkInterface> interfaces = ReadNetworkInterfaces();
  const auto lo = std::find_if(interfaces.begin(), interfaces.end(),
                               [](const NetworkInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, interfaces.end());
  EXPECT_EQ(lo->kind, InterfaceKind::Loopback);
  for (const NetworkInterface& i : interfaces) {
    EXPECT_FALSE(i.name.empty());
    EXPECT_LE(i.hardware_address.size(), 8u);
  }
}

}  // namespace
}  // namespace trd::platform::network
