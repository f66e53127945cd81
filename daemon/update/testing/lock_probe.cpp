// Takes or adopts the updater lock of a daemon directory in a process of its own, for the
// tests of the lock across processes.
//
//   trd_update_lock_probe <daemon dir> try     prints "held" or "refused"
//   trd_update_lock_probe <daemon dir> adopt   adopts descriptor 3 and prints "refused", or
//                                              "adopted <fd> cloexec=<0|1> fd3=<open|closed>"
//
// It then keeps what it took until its standard input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "daemon/update/update_folder.h"

int main(int argc, char** argv) {
  using trd::daemon::update::UpdateFolder;
  if (argc != 3) return 2;
  auto directory = trd::daemon::host::SocketDirectory::Open(argv[1], ::getuid());
  UpdateFolder folder(directory, UpdateFolder::kMaxPackageBytes);
  const std::string mode = argv[2];
  std::optional<trd::daemon::update::UpdateLock> lock;
  if (mode == "try") {
    folder.EnsureFolder();
    lock = folder.TryLock();
    std::printf("%s\n", lock ? "held" : "refused");
  } else if (mode == "adopt") {
    lock = folder.AdoptLock(UpdateFolder::kHandedLockDescriptor);
    if (!lock) {
      std::printf("refused\n");
    } else {
      const int fd = lock->Descriptor().Get();
      const bool cloexec = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
      const bool fd3_open = ::fcntl(3, F_GETFD) != -1;
      std::printf("adopted %d cloexec=%d fd3=%s\n", fd, cloexec ? 1 : 0,
                  fd3_open ? "open" : "closed");
    }
  } else {
    return 2;
  }
  std::fflush(stdout);
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
