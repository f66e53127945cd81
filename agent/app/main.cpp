// The console session's agent. Its modes are added as the agent's parts land.
#include <cstdio>

int main() {
  std::fputs("TovanRemoteDesktopHelper: this build has no agent mode yet.\n", stderr);
  return 2;
}
