#include "daemon/ipc/interop/lib_system_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/process/process_readings.h"

namespace trd::daemon::ipc::interop {

int LibSystemProcesses::SpawnAttributesInit(posix_spawnattr_t* a) {
  return ::posix_spawnattr_init(a);
}
int LibSystemProcesses::SpawnAttributesDestroy(posix_spawnattr_t* a) {
  return ::posix_spawnattr_destroy(a);
}
int LibSystemProcesses::SpawnAttributesSetFlags(posix_spawnattr_t* a, short flags) {
  return ::posix_spawnattr_setflags(a, flags);
}
int LibSystemProcesses::SpawnAttributesSetSignalDefault(posix_spawnattr_t* a, const sigset_t* s) {
  return ::posix_spawnattr_setsigdefault(a, s);
}
int LibSystemProcesses::SpawnAttributesSetSignalMask(posix_spawnattr_t* a, const sigset_t* s) {
  return ::posix_spawnattr_setsigmask(a, s);
}
int LibSystemProcesses::FileActionsInit(posix_spawn_file_actions_t* f) {
  return ::posix_spawn_file_actions_init(f);
}
int LibSystemProcesses::FileActionsDestroy(posix_spawn_file_actions_t* f) {
  return ::posix_spawn_file_actions_destroy(f);
}
int LibSystemProcesses::FileActionsAddOpen(posix_spawn_file_actions_t* f, int fd, const char* path,
                                           int flags, mode_t mode) {
  return ::posix_spawn_file_actions_addopen(f, fd, path, flags, mode);
}
int LibSystemProcesses::FileActionsAddDup2(posix_spawn_file_actions_t* f, int fd, int new_fd) {
  return ::posix_spawn_file_actions_adddup2(f, fd, new_fd);
}
int LibSystemProcesses::FileActionsAddChangeDirectory(posix_spawn_file_actions_t* f,
                                                      const char* path) {
  return ::posix_spawn_file_actions_addchdir_np(f, path);
}
int LibSystemProcesses::FileActionsAddCloseFrom(posix_spawn_file_actions_t* f, int lowest) {
  return ::posix_spawn_file_actions_addclosefrom_np(f, lowest);
}
int LibSystemProcesses::Spawn(pid_t* pid, const char* path,
                              const posix_spawn_file_actions_t* actions,
                              const posix_spawnattr_t* attributes, char* const argv[],
                              char* const envp[]) {
  return ::posix_spawn(pid, path, actions, attributes, argv, envp);
}
int LibSystemProcesses::IsATerminal(int fd) { return ::isatty(fd); }
pid_t LibSystemProcesses::TerminalProcessGroup(int fd) { return ::tcgetpgrp(fd); }
pid_t LibSystemProcesses::ProcessGroup() { return ::getpgrp(); }
int LibSystemProcesses::Kill(pid_t pid, int signal) { return ::kill(pid, signal); }
int LibSystemProcesses::WaitId(idtype_t id_type, id_t id, siginfo_t* info, int options) {
  return ::waitid(id_type, id, info, options);
}
pid_t LibSystemProcesses::WaitProcess(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}

Footprint LibSystemProcesses::TryReadFootprint(pid_t pid) {
  std::optional<platform::process::MemoryFootprint> memory =
      platform::process::ProcessReadings::Footprint(pid);
  if (!memory) return {};
  return {true, memory->resident_bytes, memory->peak_resident_bytes};
}

bool LibSystemProcesses::InATerminalsForeground() {
  return IsATerminal(0) == 1 && TerminalProcessGroup(0) == ProcessGroup();
}

int LibSystemTerminal::GetAttributes(int fd, termios* settings) {
  return ::tcgetattr(fd, settings);
}
int LibSystemTerminal::SetAttributes(int fd, int when, const termios* settings) {
  return ::tcsetattr(fd, when, settings);
}

std::optional<termios> LibSystemTerminal::Read(int fd) {
  termios t{};
  if (GetAttributes(fd, &t) != 0) return std::nullopt;
  return t;
}

bool LibSystemTerminal::Restore(int fd, const termios& settings) {
  return SetAttributes(fd, TCSAFLUSH, &settings) == 0;
}

bool LibSystemTerminal::Apply(int fd, const termios& settings, bool echo) {
  termios copy = settings;
  if (echo) {
    copy.c_lflag |= ECHO;
  } else {
    copy.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  }
  return SetAttributes(fd, TCSAFLUSH, &copy) == 0;
}

namespace {
std::once_flag g_lookup_once;
bool g_found = false;
int g_lookups = 0;
}  // namespace

bool Responsibility::LookUp() {
  std::call_once(g_lookup_once, [] {
    ++g_lookups;
    g_found = false;  // no such facility on this system
  });
  return g_found;
}

std::optional<Responsibility::Disclaim> Responsibility::SetDisclaim() {
  if (!LookUp()) return std::nullopt;
  return std::nullopt;
}

}  // namespace trd::daemon::ipc::interop
