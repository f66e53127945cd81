// The failures of the local IPC. Peer faults are told apart by kind: a breach of
// the protocol is an `IpcProtocolException`, an unreadable or changed peer an
// `AccessDeniedException` (daemon/host), a socket failure a boost system_error.
#pragma once

#include <stdexcept>
#include <string>

#include "daemon/host/interop/failure.h"

namespace trd::daemon::ipc {

// A wrong first message or a bad frame. A lower-level cause, when there is
// one, is nested (std::throw_with_nested).
class IpcProtocolException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The cause inside the client's protocol failure when the daemon closed the
// connection without answering.
class HelloUnansweredException : public std::runtime_error {
 public:
  HelloUnansweredException() : std::runtime_error(kText) {}
  static constexpr const char* kText = "The server closed the connection without answering Hello.";
};

// A client's server end isn't root's, or can't be read; nothing was sent.
class UntrustedSocketServerException : public host::interop::IoException {
 public:
  using host::interop::IoException::IoException;
};

}  // namespace trd::daemon::ipc
