// The stand-in of the system's process list tool, for the one form the daemon runs:
//
//   ps -axo pid=,uid=,comm=
//
// prints every process and the login window of every recorded session (process_list.h).
// Exit codes: 0 listed, 1 the list couldn't be written, 64 usage.
#include <cstdio>
#include <string_view>

#include "platform/packages/process_list.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "-axo" ||
      std::string_view(argv[2]) != "pid=,uid=,comm=") {
    std::fputs("Usage: ps -axo pid=,uid=,comm=\n", stderr);
    return 64;
  }
  using namespace trd::platform;
  std::string text =
      packages::FormatProcessList(packages::ProcessList(launchd::AuditSessionRegistry()));
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return std::fflush(stdout) == 0 && ok ? 0 : 1;
}
