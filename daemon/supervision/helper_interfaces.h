// What the supervisor asks of the launch layer and of the login window's attach: the spawned
// agent's process and its connection, and the connection of an agent that connects by itself.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "base/cancellation.h"
#include "daemon/ipc/socket_caller.h"

namespace trd::daemon::supervision {

using UnixSocket = boost::asio::local::stream_protocol::socket;

enum class HelperLaunchFailure : int32_t { StartFailed = 0, PipeNameTaken = 1 };
std::string_view LogName(HelperLaunchFailure failure);

// A launch that failed; the cause, when there is one, is nested.
class HelperLaunchException : public std::runtime_error {
 public:
  HelperLaunchException(std::string message,
                        HelperLaunchFailure failure = HelperLaunchFailure::StartFailed)
      : std::runtime_error(std::move(message)), failure_(failure) {}
  HelperLaunchFailure Failure() const { return failure_; }

 private:
  HelperLaunchFailure failure_;
};

class IHelperConnection {
 public:
  virtual ~IHelperConnection() = default;
  // The agent's process id (for the attached agent: the one stored when it attached).
  virtual int32_t ProcessId() const = 0;
  // The connection's stream; the invalid-operation error "The helper hasn't connected." before.
  virtual UnixSocket& Pipe() = 0;
  // The handshake's caller check; the access-denied error "The helper hasn't connected." before.
  virtual ipc::CallerCheck CheckCaller() = 0;
  // Closes the connection (the agent takes it as a normal close).
  virtual boost::asio::awaitable<void> ClosePipeAsync() = 0;
};

class IHelperProcess : public IHelperConnection {
 public:
  // Fires once the spawned agent's connection was matched to this process.
  virtual base::CancellationToken Connected() const = 0;
  // Fires once the process ended and was reaped; `ExitCode` then has its code.
  virtual base::CancellationToken Exited() const = 0;
  virtual std::optional<int32_t> ExitCode() const = 0;
  // SIGKILL unless already reaped.
  virtual void Terminate() = 0;
  // The peak footprint read at the exit, when it was.
  virtual std::optional<uint64_t> PeakFootprint() const = 0;
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

class IHelperLauncher {
 public:
  virtual ~IHelperLauncher() = default;
  // Returns once the agent was spawned; fails with `HelperLaunchException`.
  virtual std::shared_ptr<IHelperProcess> Launch(int32_t audit_session_id) = 0;
  // Awaited before each launch: until the launched agent can be admitted (the connection before
  // has let go of what the new one needs). Throws the cancellation error when `cancel` fires.
  virtual boost::asio::awaitable<void> WaitUntilAdmissibleAsync(base::CancellationToken cancel) {
    (void)cancel;
    co_return;
  }
};

class IAttachedHelper : public IHelperConnection {
 public:
  // Doesn't stop the agent: the service manager owns it.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

class IHelperAttacher {
 public:
  virtual ~IHelperAttacher() = default;
  virtual boost::asio::awaitable<std::shared_ptr<IAttachedHelper>> WaitForConnectionAsync(
      int32_t audit_session_id, base::CancellationToken cancel) = 0;
};

}  // namespace trd::daemon::supervision
