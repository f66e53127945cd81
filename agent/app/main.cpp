// TovanRemoteDesktopHelper: the agent of a console session.
#include <cstdio>

int main() {
  std::fputs("TovanRemoteDesktopHelper: this build has no agent mode yet.\n", stderr);
  return 2;
}
