// Stands in for the agent's own executable in the fresh-grant tests: with a
// check argument it behaves as TRD_TEST_CHILD says.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/capture/fresh_grants.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const bool consent = std::strcmp(argv[1], "--grants-check") == 0;
  const char* behaviour = std::getenv("TRD_TEST_CHILD");
  const std::string mode = behaviour ? behaviour : "normal";
  auto say = [](const char* text) {
    [[maybe_unused]] ssize_t n = write(1, text, std::strlen(text));
  };
  if (mode == "normal") {
    trd::agent::capture::FreshGrants::writeCheck(consent);
    return 0;
  }
  if (mode == "exit3") {
    say("1 1\n");
    return 3;
  }
  if (mode == "die-after-first") {
    say("1");
    raise(SIGKILL);
  }
  if (mode == "sleep") {
    say("1\n");
    pause();
  }
  if (mode == "ignore-term") {
    signal(SIGTERM, SIG_IGN);
    say("1\n");
    for (;;) pause();
  }
  if (mode == "garbage") {
    say("1 0 1\n");
    return 0;
  }
  return 1;
}
