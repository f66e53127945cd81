// A program for the code-signing tests to sign and run: says "ready" on standard output, then
// waits for the end of standard input. With "--jit" it first maps a page of anonymous memory
// that may run code, as a program that writes its own code does.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--jit") == 0) {
    void* page = ::mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return 3;
  }
  if (::write(1, "ready\n", 6) != 6) return 4;
  char byte;
  while (::read(0, &byte, 1) > 0) {
  }
  return 0;
}
