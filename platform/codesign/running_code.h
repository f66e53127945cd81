// The code-signing check of a running process: what counts is the code it runs, not a file
// that stands at some path now.
//
// The process is held by its process descriptor and named by its pid and the low 32 bits of its
// start time (as a socket peer's token carries them). The check passes only when
//   - the process still runs and its pid is still that process;
//   - nothing traces it, and nothing of its user can: it is not dumpable (PR_SET_DUMPABLE 0), so
//     the kernel gives its memory to root and refuses other processes of the user the writes to
//     its "mem", tracing and taking its descriptors (pidfd_getfd); a process that is root's is
//     out of other users' reach anyway;
//   - its executable, opened through the process's own entry (the file it runs, even when
//     another was put at its path since), satisfies the requirement with the signature kept
//     beside that executable's path;
//   - every executable mapping of it is that very file, a library owned by root that nobody
//     else may write, or the kernel's own ([vdso], [vsyscall]): a library the user preloaded,
//     or code written into anonymous memory, fails it;
//   - for the peer of a connection, the code checked is the code that connected (below).
// It says how it failed; nothing in it answers yes without checking a signature.
//
// The code that connected. The kernel records a socket peer's pid at connect, and an exec
// keeps the pid (and the start time), so a program could connect and then run a signed one in
// its own place, or leave the connection to a child while it does: the image seen afterwards
// is not the one that connected. The kernel exports no count of a process's execs, but an exec
// closes every descriptor marked close-on-exec. So when, after the signature check, the
// process still runs the very executable checked and holds the connected socket in a
// descriptor marked close-on-exec, that descriptor was opened (or marked, or received) by that
// code since the process's last exec; a connection made before an exec reaches the new image
// only unmarked, and one left to another process isn't in this one's descriptors at all. The
// connecting code must therefore open its socket close-on-exec (SOCK_CLOEXEC), as the
// companion app does. The process must also be in the checker's own user namespace: inside one
// of its own, a process may name another process of that namespace as the sender of what it
// writes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/codesign/code_signature.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_readings.h"

namespace trd::platform::codesign {

struct RunningCode {
  // "maps" is read whole up to this size; a process with more is refused.
  static constexpr size_t kMaxMapsBytes = 8 << 20;

  // `connection`, when given, is the socket the process connected: the peer's end as its
  // descriptors name it (process::PeerCredential::PeerSocket).
  static CodeCheck Check(const process::ProcessHandle& process, pid_t pid,
                         uint32_t start_time_low_bits, std::string_view requirement,
                         const TrustAnchors& anchors,
                         const process::FileIdentity* connection = nullptr);
};

}  // namespace trd::platform::codesign
