// The client end of the daemon's local sockets, shared by the agent and the
// indicator: a connected AF_UNIX stream socket, and the check that the process at
// the server end runs as the expected user before anything is sent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "agent/shared/session_end.h"
#include "agent/shared/uptime.h"

namespace trd::agent::shared {

// A failed system call of the socket: its name and errno (or ENAMETOOLONG for a
// path that does not fit, EPIPE for a write that moved no byte).
class SocketFailure : public std::exception {
 public:
  SocketFailure(std::string call, int32_t code);
  const std::string& call() const { return call_; }
  int32_t code() const { return code_; }
  // EPERM and EACCES are a refusal; every other code means nobody to talk to.
  SessionEnd connectEnd() const;
  // SocketFailure(call: "connect", code: 2)
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const SocketFailure& a, const SocketFailure& b) {
    return a.call_ == b.call_ && a.code_ == b.code_;
  }

 private:
  std::string call_;
  int32_t code_;
  std::string text_;
};

// A connected socket. Several threads may hold it at once (a reader, a writer,
// deadline callbacks); the descriptor is closed exactly once, when the last holder
// releases it, so no thread ever uses a closed or reused descriptor number.
class UnixSocket {
 public:
  static constexpr std::string_view helperPath = "/var/db/com.qk.vrx.remote-desktop/helper.sock";
  // The longest path a socket address holds here, in bytes (sun_path less its
  // terminating zero).
  static const size_t maxPathBytes;

  // Connects to `path`. A daemon that no longer accepts would leave a plain
  // connect blocked for good; `timeLimit` bounds that wait, after which the
  // connect fails with EAGAIN. Throws SocketFailure.
  static std::shared_ptr<UnixSocket> connect(std::string_view path,
                                             std::chrono::nanoseconds timeLimit);

  ~UnixSocket();
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;

  // Returns once every byte is written. A closed peer gives EPIPE, never SIGPIPE.
  void write(std::span<const uint8_t> bytes);
  // One read of at most the buffer's size; 0 when the server closed its end.
  size_t read(std::span<uint8_t> buffer);
  // Shuts both directions down without closing the descriptor; wakes a blocked
  // read. Never fails; callable from any thread.
  void shutdown();

  int descriptor() const { return descriptor_; }

 private:
  explicit UnixSocket(int descriptor) : descriptor_(descriptor) {}
  const int descriptor_;
};

// Why a server failed the check. `untrusted` and `unreadable` end the attempt as
// untrustedServer; `closedBeforeCheck` as disconnected.
class PeerCheckFailure : public std::exception {
 public:
  enum class Case { untrusted, unreadable, closedBeforeCheck };
  static PeerCheckFailure untrusted(std::string message) {
    return {Case::untrusted, std::move(message)};
  }
  static PeerCheckFailure unreadable(std::string message) {
    return {Case::unreadable, std::move(message)};
  }
  static PeerCheckFailure closedBeforeCheck() { return {Case::closedBeforeCheck, {}}; }

  Case kind() const { return case_; }
  const std::string& message() const { return message_; }
  SessionEnd sessionEnd() const {
    return case_ == Case::closedBeforeCheck ? SessionEnd::disconnected
                                            : SessionEnd::untrustedServer;
  }
  // untrusted("The server is user 501, not 0."), closedBeforeCheck
  const std::string& description() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  friend bool operator==(const PeerCheckFailure& a, const PeerCheckFailure& b) {
    return a.case_ == b.case_ && a.message_ == b.message_;
  }

 private:
  PeerCheckFailure(Case c, std::string message);
  Case case_;
  std::string message_;
  std::string text_;
};

namespace ServerPeerCheck {

inline constexpr uint32_t rootUserID = 0;

// What the kernel tells of the server end. The credential is the one the kernel
// recorded for the listening socket; the second reading is the
// effective user the server's process runs as now, the closest Linux has to the
// user that last used the socket.
struct Readings {
  int64_t credentialLength = 0;
  uint32_t credentialVersion = 0;  // the kernel's peer credential has no version: always 0
  uint32_t credentialUserID = 0;
  pid_t processID = 0;
  uint32_t tokenUserID = 0;
};

// The size of the peer credential the kernel must report.
int64_t ExpectedCredentialLength();

// Throws PeerCheckFailure.
Readings readings(const UnixSocket& socket);
// Every rule of the check; the first that fails decides. Throws PeerCheckFailure.
void evaluate(int64_t credentialLength, uint32_t credentialVersion, uint32_t credentialUserID,
              uint32_t tokenUserID, uint32_t expectedUserID);
PeerCheckFailure readFailure(int error);
// Throws PeerCheckFailure unless the server end runs as `expectedUserID`.
void check(const UnixSocket& socket, uint32_t expectedUserID);

}  // namespace ServerPeerCheck

}  // namespace trd::agent::shared
