#include "daemon/update/detached_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"
#include "daemon/ipc/interop/lib_system_processes.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;
using host::interop::LibSystem;
using ipc::interop::LibSystemProcesses;

pid_t DetachedProcess::Start(const std::vector<std::string>& command_line, const std::string& log,
                             std::optional<int> descriptor) {
  if (log.empty()) throw ArgumentException("log");
  if (command_line.empty() || command_line.front().empty() || command_line.front()[0] != '/') {
    throw ArgumentException("The command line starts with an absolute program.", "commandLine");
  }
  const auto holds_nul = [](const std::string& text) {
    return text.find('\0') != std::string::npos;
  };
  bool nul = holds_nul(log);
  for (const std::string& element : command_line) nul = nul || holds_nul(element);
  if (nul) {
    throw ArgumentException(
        "No argument, and not the log's path, holds a NUL, which would cut it short.",
        "commandLine");
  }

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  if (int rc = LibSystemProcesses::SpawnAttributesInit(&attributes); rc != 0) {
    throw LibSystem::Failure("posix_spawnattr_init", rc);
  }
  if (int rc = LibSystemProcesses::FileActionsInit(&actions); rc != 0) {
    LibSystemProcesses::SpawnAttributesDestroy(&attributes);
    throw LibSystem::Failure("posix_spawn_file_actions_init", rc);
  }
  struct Release {
    posix_spawnattr_t* attributes;
    posix_spawn_file_actions_t* actions;
    ~Release() {
      LibSystemProcesses::FileActionsDestroy(actions);
      LibSystemProcesses::SpawnAttributesDestroy(attributes);
    }
  } release{&attributes, &actions};
  const auto check = [](const char* call, int rc) {
    if (rc != 0) throw LibSystem::Failure(call, rc);
  };
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check("posix_spawnattr_setsigdefault",
        LibSystemProcesses::SpawnAttributesSetSignalDefault(&attributes, &all));
  check("posix_spawnattr_setsigmask",
        LibSystemProcesses::SpawnAttributesSetSignalMask(&attributes, &none));
  check("posix_spawnattr_setflags",
        LibSystemProcesses::SpawnAttributesSetFlags(
            &attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID));
  check("posix_spawn_file_actions_addopen",
        LibSystemProcesses::FileActionsAddOpen(&actions, 0, "/dev/null", O_RDONLY, 0));
  check("posix_spawn_file_actions_addopen",
        LibSystemProcesses::FileActionsAddOpen(&actions, 1, log.c_str(),
                                               O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600));
  check("posix_spawn_file_actions_adddup2", LibSystemProcesses::FileActionsAddDup2(&actions, 1, 2));
  if (descriptor) {
    check("posix_spawn_file_actions_adddup2",
          LibSystemProcesses::FileActionsAddDup2(&actions, *descriptor, 3));
  }
  // The system closes what isn't named here; every other descriptor is closed in the child.
  check("posix_spawn_file_actions_addclosefrom_np",
        LibSystemProcesses::FileActionsAddCloseFrom(&actions, descriptor ? 4 : 3));
  check("posix_spawn_file_actions_addchdir_np",
        LibSystemProcesses::FileActionsAddChangeDirectory(&actions, "/"));

  std::vector<char*> argv;
  for (const std::string& element : command_line)
    argv.push_back(const_cast<char*>(element.c_str()));
  argv.push_back(nullptr);
  char* environment[] = {const_cast<char*>(kEnvironment), nullptr};
  pid_t pid = 0;
  check("posix_spawn",
        LibSystemProcesses::Spawn(&pid, argv[0], &actions, &attributes, argv.data(), environment));
  return pid;
}

std::shared_future<void> DetachedProcess::Reap(pid_t pid) {
  std::promise<void> ended;
  std::shared_future<void> future = ended.get_future().share();
  std::thread([pid, ended = std::move(ended)]() mutable {
    int status = 0;
    while (LibSystemProcesses::WaitProcess(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ended.set_value();
  }).detach();
  return future;
}

}  // namespace trd::daemon::update
