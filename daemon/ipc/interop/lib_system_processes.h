// The process-level C calls the daemon makes with full control: spawning with
// explicit attributes and file actions, waiting, killing, the terminal's
// foreground test and a child's memory footprint; the terminal settings with
// echo switched on or off; and the optional disclaim of responsibility for a
// spawned child.
//
// The raw calls never raise: they answer the C result, and the errno-setting
// ones leave errno for the caller to read on the same thread. Flags and
// numbers are Linux's.
#pragma once

#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <termios.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace trd::daemon::ipc::interop {

struct Footprint {
  bool ok = false;
  uint64_t footprint_bytes = 0;     // resident memory now
  uint64_t lifetime_max_bytes = 0;  // the highest resident memory so far
};

struct LibSystemProcesses {
  static int SpawnAttributesInit(posix_spawnattr_t* attributes);
  static int SpawnAttributesDestroy(posix_spawnattr_t* attributes);
  static int SpawnAttributesSetFlags(posix_spawnattr_t* attributes, short flags);
  static int SpawnAttributesSetSignalDefault(posix_spawnattr_t* attributes,
                                             const sigset_t* signals);
  static int SpawnAttributesSetSignalMask(posix_spawnattr_t* attributes, const sigset_t* signals);
  static int FileActionsInit(posix_spawn_file_actions_t* actions);
  static int FileActionsDestroy(posix_spawn_file_actions_t* actions);
  static int FileActionsAddOpen(posix_spawn_file_actions_t* actions, int fd, const char* path,
                                int flags, mode_t mode);
  static int FileActionsAddDup2(posix_spawn_file_actions_t* actions, int fd, int new_fd);
  static int FileActionsAddChangeDirectory(posix_spawn_file_actions_t* actions, const char* path);
  // Closes every descriptor from `lowest` up in the child.
  static int FileActionsAddCloseFrom(posix_spawn_file_actions_t* actions, int lowest);
  static int Spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                   const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]);
  static int IsATerminal(int fd);
  static pid_t TerminalProcessGroup(int fd);
  static pid_t ProcessGroup();
  static int Kill(pid_t pid, int signal);
  static int WaitId(idtype_t id_type, id_t id, siginfo_t* info, int options);
  static pid_t WaitProcess(pid_t pid, int* status, int options);
  // The resident memory now and at its highest; never raises, (false, 0, 0) on failure.
  static Footprint TryReadFootprint(pid_t pid);
  // Whether this process runs in the foreground of the terminal on descriptor 0.
  static bool InATerminalsForeground();
};

struct LibSystemTerminal {
  static int GetAttributes(int fd, termios* settings);
  static int SetAttributes(int fd, int when, const termios* settings);
  // The terminal's settings, or none when they can't be read.
  static std::optional<termios> Read(int fd);
  // Applies the settings as given (TCSAFLUSH); true on success.
  static bool Restore(int fd, const termios& settings);
  // Applies a copy of the settings with ECHO set or cleared (TCSAFLUSH); the
  // caller's settings are left as they are, so they can be restored later.
  static bool Apply(int fd, const termios& settings, bool echo);
};

// Disclaiming responsibility for a spawned child is a facility Linux doesn't
// have: the lookup finds nothing, once, and `SetDisclaim` answers none.
struct Responsibility {
  using Disclaim = std::function<int(posix_spawnattr_t*)>;
  static bool LookUp();
  static std::optional<Disclaim> SetDisclaim();
};

}  // namespace trd::daemon::ipc::interop
