// The console user's on-screen indicator. Its panel is added when the indicator lands.
#include <cstdio>

int main() {
  std::fputs("TovanRemoteDesktopIndicator: this build has no indicator yet.\n", stderr);
  return 2;
}
