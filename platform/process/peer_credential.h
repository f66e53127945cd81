// Who is at the other end of a local socket: the credential the kernel recorded when the peer
// connected (or, for the server end, when it listened).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/process/process_readings.h"

namespace trd::platform::process {

struct PeerCredential {
  int32_t pid = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  size_t length = 0;  // how many bytes of it the kernel returned

  // The length of a whole credential.
  static size_t WholeLength();
  // A credential from `length` bytes in the kernel's layout; the fields of a shorter one stay 0.
  static PeerCredential Decode(const void* bytes, size_t length);
  // Reads the peer credential of a connected Unix socket into `out`. Returns 0 or the errno.
  static int Read(int socket_fd, PeerCredential& out);
  // True when the peer has closed its end of the connected socket and left nothing to read.
  static bool PeerClosed(int socket_fd);
  // The socket at the other end of a connected Unix socket, as the descriptors of the processes
  // that hold it name it (the kernel's socket diagnostics tell its inode). Returns 0 or the
  // errno.
  static int PeerSocket(int socket_fd, FileIdentity& out);
};

}  // namespace trd::platform::process
