// The code-signing check of a running process: what counts is the code it runs, not a file
// that stands at some path now.
//
// The process is held by its process descriptor and named by its pid and the low 32 bits of its
// start time (as a socket peer's token carries them). The check passes only when
//   - the process still runs and its pid is still that process;
//   - nothing traces it;
//   - its executable, opened through the process's own entry (the file it runs, even when
//     another was put at its path since), satisfies the requirement with the signature kept
//     beside that executable's path;
//   - every executable mapping of it is that very file, a library owned by root that nobody
//     else may write, or the kernel's own ([vdso], [vsyscall]): a library the user preloaded,
//     or code written into anonymous memory, fails it.
// It says how it failed; nothing in it answers yes without checking a signature.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string_view>

#include "platform/codesign/code_signature.h"
#include "platform/process/process_handle.h"

namespace trd::platform::codesign {

struct RunningCode {
  // "maps" is read whole up to this size; a process with more is refused.
  static constexpr size_t kMaxMapsBytes = 8 << 20;

  static CodeCheck Check(const process::ProcessHandle& process, pid_t pid,
                         uint32_t start_time_low_bits, std::string_view requirement,
                         const TrustAnchors& anchors);
};

}  // namespace trd::platform::codesign
