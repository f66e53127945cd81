// The system configuration's tool: "--get <name>" and "--dns" (system_configuration.h).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/sysconfig/system_configuration.h"

int main(int argc, char** argv) {
  using namespace trd::platform::sysconfig;
  const SystemConfigurationFiles files;
  if (argc == 3 && std::string(argv[1]) == "--get") {
    std::optional<std::string> value = NameOf(argv[2], files);
    if (!value) {
      std::fprintf(stderr, "%s: not set\n", argv[2]);
      return 1;
    }
    std::printf("%s\n", value->c_str());
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "--dns") {
    std::ifstream in(files.resolv_conf);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    std::fputs(DnsListing(text.str()).c_str(), stdout);
    return 0;
  }
  std::fputs("usage: scutil --get ComputerName|LocalHostName|HostName | --dns\n", stderr);
  return 64;
}
