#include "platform/sysconfig/system_configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace trd::platform::sysconfig {
namespace {

TEST(SystemConfigurationTest, NamesFromMachineInfoAndHostname) {
  std::string dir = (std::filesystem::temp_directory_path() / "trd-scutil-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  SystemConfigurationFiles files{dir + "/machine-info", dir + "/hostname", dir + "/resolv.conf"};
  EXPECT_EQ(NameOf("ComputerName", files), std::nullopt);
  EXPECT_EQ(NameOf("LocalHostName", files), std::nullopt);
  std::ofstream(files.hostname) << "# the name\nlab-mac.corp.example.com\n";
  EXPECT_EQ(NameOf("ComputerName", files), "lab-mac.corp.example.com");
  EXPECT_EQ(NameOf("LocalHostName", files), "lab-mac");
  EXPECT_EQ(NameOf("HostName", files), "lab-mac.corp.example.com");
  std::ofstream(files.machine_info) << "CHASSIS=desktop\nPRETTY_HOSTNAME=\"Front Desk's iMac\"\n";
  EXPECT_EQ(NameOf("ComputerName", files), "Front Desk's iMac");
  EXPECT_EQ(NameOf("Other", files), std::nullopt);
  std::filesystem::remove_all(dir);
}

TEST(SystemConfigurationTest, TheResolverListing) {
  EXPECT_EQ(DnsListing("# generated\ndomain old.example\nsearch corp.example.com lab.example.org\n"
                       "nameserver 10.0.0.1\nnameserver fe80::1%eth0\n"),
            "DNS configuration\n\nresolver #1\n"
            "  search domain[0] : corp.example.com\n"
            "  search domain[1] : lab.example.org\n"
            "  nameserver[0] : 10.0.0.1\n"
            "  nameserver[1] : fe80::1%eth0\n");
  EXPECT_EQ(DnsListing(""), "DNS configuration\n\nresolver #1\n");
}

}  // namespace
}  // namespace trd::platform::sysconfig
