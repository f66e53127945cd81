// A program started detached from the daemon: a session of its own (no controlling terminal,
// not in the daemon's process group), default signal handling and an empty signal mask,
// standard input "/dev/null", standard output and error appended to a log, working directory
// "/", only "PATH=/usr/bin:/bin:/usr/sbin:/sbin" in its environment, and no descriptor of the
// daemon's but the one it is handed as descriptor 3. Starts the updater copy and the
// self-uninstall.
#pragma once

#include <sys/types.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

namespace trd::daemon::update {

struct DetachedProcess {
  static constexpr const char* kEnvironment = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

  // The process id of the started program (the command line's first element, a full path).
  // `ArgumentException`s: "commandLine" (empty: "The command line starts with an absolute
  // program."; a NUL: "No argument, and not the log's path, holds a NUL, which would cut it
  // short."), "log" (empty). A failed call is the `IoException` "<call> failed: errno <n>.".
  static pid_t Start(const std::vector<std::string>& command_line, const std::string& log,
                     std::optional<int> descriptor = std::nullopt);
  // Waits for the process's end on a thread of its own (so it never stays a zombie); the
  // future is ready once it has ended.
  static std::shared_future<void> Reap(pid_t pid);
};

}  // namespace trd::daemon::update
