// The machine's names and its resolvers, as the system configuration's tool prints them:
//
//   scutil --get ComputerName    the pretty host name of /etc/machine-info, else /etc/hostname
//   scutil --get LocalHostName   the first label of /etc/hostname
//   scutil --get HostName        the whole of /etc/hostname
//   scutil --dns                 the resolver of /etc/resolv.conf: its search domains (the
//                                last "search" or "domain" line) and name servers
//
// A name that isn't set is "<key>: not set" on standard error and exit status 1.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace trd::platform::sysconfig {

struct SystemConfigurationFiles {
  std::string machine_info = "/etc/machine-info";
  std::string hostname = "/etc/hostname";
  std::string resolv_conf = "/etc/resolv.conf";
};

// The value of a name, or none when it isn't set.
std::optional<std::string> NameOf(std::string_view key, const SystemConfigurationFiles& files);
// The resolver listing of a resolv.conf text.
std::string DnsListing(std::string_view resolv_conf);

}  // namespace trd::platform::sysconfig
