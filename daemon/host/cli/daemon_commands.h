// The front ends of the daemon-bound verbs ("status", "enroll", "access-key") and the one way
// every request of the command line reaches the daemon: a fresh connection to "control.sock"
// per attempt, each failure sorted into trying again or a final text and code, attempts once a
// second within the verb's waiting period (0 for status and access-key, 60 s for enroll).
//
// The socket work runs on `CliRuntime`, an event loop on a thread of its own, while the flows
// wait on the calling thread: so a held connection's end is seen while the flow waits for the
// person's typing.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/cancellation.h"
#include "daemon/host/cli/access_key_flow.h"
#include "daemon/host/cli/control_wait.h"
#include "daemon/host/cli/standard_input.h"
#include "daemon/host/cli/verb_result.h"
#include "daemon/ipc/socket_control_client.h"

namespace trd::daemon::host::cli {

// The command line's event loop.
class CliRuntime {
 public:
  CliRuntime();
  ~CliRuntime();
  CliRuntime(const CliRuntime&) = delete;
  CliRuntime& operator=(const CliRuntime&) = delete;

  // Runs the operation on the loop and waits for it; its failure is raised here.
  template <class T>
  T Run(boost::asio::awaitable<T> op) {
    return boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Where the verbs meet the outside: the daemon's socket, the terminal, standard input and the
// time. The command line's is `CommandEnvironment::System()`; tests give their own.
struct CommandEnvironment {
  std::function<ipc::SocketControlClient()> NewClient;
  OpenTerminal Terminal;
  OpenInput Input;
  std::function<bool()> InputRedirected;
  std::shared_ptr<IWaitTime> Time;

  static CommandEnvironment System();
};

class DaemonCommands {
 public:
  using Duration = std::chrono::steady_clock::duration;
  // Sends one request with one of the client's operations and turns the answer into a text and
  // a code.
  using RequestFunction = std::function<boost::asio::awaitable<VerbResult>(
      ipc::SocketControlClient&, Duration, base::CancellationToken)>;

  static constexpr std::chrono::seconds kEnrollWaitingPeriod{60};
  static constexpr std::chrono::seconds kStatusLimit{30};

  DaemonCommands(CliRuntime& runtime, CommandEnvironment environment);

  // The control call: attempts through `ControlWait` within `waiting_period`.
  VerbResult Run(const RequestFunction& request, std::string_view label, Duration waiting_period,
                 base::CancellationToken cancel);

  // "status": the report to `output`, or the failure's text to `error`.
  int Status(TextWriter& output, TextWriter& error, base::CancellationToken cancel);
  // The status query and its report (all four optional lines), for "status" and the support
  // file. Ends cancelled when `cancel` fires: each caller says what a late daemon means.
  VerbResult QueryStatus(base::CancellationToken cancel);

  int Enroll(bool with_access_key, TextWriter& output, TextWriter& error);
  int EnrollWithKeyInput(TextWriter& output, TextWriter& error);
  int EnrollReportingOutcome(bool with_key_input, TextWriter& output, TextWriter& error);

  int AccessKey(bool remove, TextWriter& output, TextWriter& error);
  int AccessKeyWithInput(bool if_none, TextWriter& output, TextWriter& error);
  int AccessKeyRemoveConfirmed(TextWriter& output, TextWriter& error);
  // The hold and status calls of the access-key flows, within `waiting_period`.
  cli::AccessKeyCalls AccessKeyCalls(Duration waiting_period);

  CliRuntime& Runtime() { return runtime_; }
  const CommandEnvironment& Environment() const { return environment_; }

 private:
  // `Run` with the cancellation passed to the caller.
  VerbResult RunCancellable(const RequestFunction& request, std::string_view label,
                            Duration waiting_period, base::CancellationToken cancel);

  CliRuntime& runtime_;
  CommandEnvironment environment_;
};

}  // namespace trd::daemon::host::cli
