// A hold on a process that keeps its pid from being given to another: while its process
// descriptor is open the pid stays that process's, so what is read of the pid afterwards is of
// the same process, and its end can be waited for.
#pragma once

#include <sys/types.h>

#include <chrono>

#include "base/posix_files.h"

namespace trd::platform::process {

// A process held by its process descriptor. Move-only; closes the descriptor when destroyed.
class ProcessHandle {
 public:
  // The handle of `pid`; on failure the handle is not valid and `error` is the errno.
  static ProcessHandle Open(pid_t pid, int* error = nullptr);
  // The handle of the process that connected the socket, as the kernel pinned it at connect.
  // Where the kernel keeps none for the socket, `pid` (the peer credential's) is opened
  // instead, which pins it from now on.
  static ProcessHandle OfPeer(int socket_fd, pid_t pid, int* error = nullptr);

  ProcessHandle() = default;
  explicit ProcessHandle(int descriptor) : fd_(descriptor) {}

  bool Valid() const { return fd_.Valid(); }
  int Get() const { return fd_.Get(); }
  // Whether the process has ended (a zombie has ended). False for an invalid handle.
  bool Exited() const;
  // Waits up to `limit` for the process to end; true once it has.
  bool WaitForExit(std::chrono::milliseconds limit) const;
  // Sends SIGKILL to the held process, never to another that took its pid. 0 or the errno.
  int Kill() const;
  // Gives the process descriptor up (to a reactor that waits on it): it turns readable once the
  // process has ended. The handle is no longer valid.
  int Release() { return fd_.Release(); }

 private:
  base::UniqueDescriptor fd_;
};

}  // namespace trd::platform::process
