#include "daemon/update/system_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix_files.h"
#include "daemon/ipc/interop/lib_system_processes.h"
#include "platform/process/process_handle.h"

extern char** environ;

namespace trd::daemon::update {

namespace {

using ipc::interop::LibSystemProcesses;

struct Pipe {
  base::UniqueDescriptor read;
  base::UniqueDescriptor write;
  bool Open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = base::UniqueDescriptor(fds[0]);
    write = base::UniqueDescriptor(fds[1]);
    return true;
  }
};

// Spawns the tool with its three standard descriptors on the pipes; 0 when it didn't start.
pid_t Start(const std::string& path, const std::vector<std::string>& arguments, Pipe& in, Pipe& out,
            Pipe& err) {
  posix_spawn_file_actions_t actions;
  if (LibSystemProcesses::FileActionsInit(&actions) != 0) return 0;
  LibSystemProcesses::FileActionsAddDup2(&actions, in.read.Get(), 0);
  LibSystemProcesses::FileActionsAddDup2(&actions, out.write.Get(), 1);
  LibSystemProcesses::FileActionsAddDup2(&actions, err.write.Get(), 2);
  LibSystemProcesses::FileActionsAddCloseFrom(&actions, 3);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = LibSystemProcesses::Spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  LibSystemProcesses::FileActionsDestroy(&actions);
  return rc == 0 ? pid : 0;
}

}  // namespace

ToolOutput SystemTool::Run(const std::string& path, const std::vector<std::string>& arguments) {
  return Run(path, arguments, kTimeLimit);
}

ToolOutput SystemTool::Run(const std::string& path, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds limit) {
  Pipe in, out, err;
  if (!in.Open() || !out.Open() || !err.Open()) return {};
  const pid_t pid = Start(path, arguments, in, out, err);
  // The parent's ends of the child's: its input ends at once, the outputs end with it.
  in = {};
  out.write = {};
  err.write = {};
  if (pid == 0) return {};
  platform::process::ProcessHandle process = platform::process::ProcessHandle::Open(pid);

  std::string text[2];
  bool open[2] = {true, true};
  bool exited = false;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool deadline_moved = false;
  while (open[0] || open[1] || !exited) {
    if (exited && !deadline_moved) {
      // A process the tool started may hold its outputs open long after it exited: their end
      // is waited for a bounded time, and what they gave so far is kept.
      deadline = std::min(deadline, std::chrono::steady_clock::now() + kOutputEndLimit);
      deadline_moved = true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[3] = {{open[0] ? out.read.Get() : -1, POLLIN, 0},
                     {open[1] ? err.read.Get() : -1, POLLIN, 0},
                     {!exited && process.Valid() ? process.Get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 3, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    char buffer[16384];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        text[i].append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        open[i] = false;
      }
    }
    if (!exited) exited = process.Valid() ? process.Exited() : false;
    if (!process.Valid() && !open[0] && !open[1]) exited = true;  // the wait below decides
  }
  int status = 0;
  if (!exited) {
    // Past the limit: that process only is killed, and reaped without a further limit.
    if (LibSystemProcesses::WaitProcess(pid, &status, WNOHANG) == 0) {
      LibSystemProcesses::Kill(pid, SIGKILL);
      while (LibSystemProcesses::WaitProcess(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return {};
    }
  } else {
    while (LibSystemProcesses::WaitProcess(pid, &status, 0) < 0) {
      if (errno != EINTR) return {};
    }
  }
  if (!WIFEXITED(status)) return {};
  return ToolOutput{WEXITSTATUS(status), text[0] + text[1]};
}

}  // namespace trd::daemon::update
