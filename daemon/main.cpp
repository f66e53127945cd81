// The root daemon and command-line tool `TovanRemoteDesktop`.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "daemon/composition.h"
#include "daemon/host/program.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  std::string content_root =
      std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  int code = trd::daemon::host::ProgramMain(args, trd::daemon::ComposeDaemon, content_root);
  // The one exit path: flush, then leave without running destructors of what a stop that ran
  // out of time left behind.
  std::fflush(nullptr);
  ::_exit(code);
}
