// The agent's one way out of the process, and its SIGTERM source. Every path
// that ends the process goes through `ProcessExit`: the first caller flushes
// the log and ends the process, any later caller waits for that end, so two
// paths ending the agent at once can't race. SIGTERM is blocked in every
// thread and read from a signal descriptor, since an ignored signal is
// discarded.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "agent/shared/helper_log.h"
#include "agent/shared/uptime.h"

namespace trd::agent::app {

struct ProcessExit {
  ProcessExit() = delete;
  // Flushes the process logger for at most `flush`, then ends the process
  // with `code` (without exit handlers: the flush was theirs).
  [[noreturn]] static void exit(int code,
                                std::chrono::nanoseconds flush = shared::HelperLog::flushGrace);
  // Flushes for at most `flush`, then dies by SIGTERM.
  [[noreturn]] static void terminate(std::chrono::nanoseconds flush);
};

class TerminationSignal {
 public:
  // Blocks SIGTERM for the calling thread and so for every thread it starts;
  // call it first in main.
  static void BlockInEveryThread();
  // Calls `onTerm` on a thread of its own ("...termination") for each SIGTERM.
  static std::unique_ptr<TerminationSignal> Start(std::function<void()> onTerm);
  ~TerminationSignal();

 private:
  TerminationSignal() = default;
  // The signal and stop descriptors, shared with the thread: it may outlive this object when
  // dropped from its own callback.
  struct Descriptors;
  std::shared_ptr<Descriptors> descriptors_;
  std::thread thread_;
};

}  // namespace trd::agent::app
