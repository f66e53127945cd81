// The root daemon and command-line tool. The host and verbs are added as they land.
#include <cstdio>

int main() {
  std::fputs("TovanRemoteDesktop: this build has no daemon host yet.\n", stderr);
  return 1;
}
