// A program for the code-signing tests to sign and run: says "ready" on standard output, then
// waits for the end of standard input. Like a hardened app it first makes itself non-dumpable,
// out of reach of its user's other processes. With "--jit" it maps a page of anonymous memory
// that may run code, as a program that writes its own code does; with "--dumpable" it stays
// dumpable.
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  bool dumpable = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--dumpable") == 0) dumpable = true;
  }
  if (!dumpable && ::prctl(PR_SET_DUMPABLE, 0) != 0) return 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--jit") != 0) continue;
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
  }
  if (::write(1, "ready\n", 6) != 6) return 4;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
