// Who is at the other end of a local socket, as the kernel tells it, and the
// rule of each channel that judges it.
//
// The identity is read from the kernel's peer credential (pid, uid and gid at
// connect time) and from that process's entry (effective ids now, the audit
// user, the audit session, the start time as the pid's version), through
// platform/process. The process is pinned with a handle taken from the socket
// itself, so a pid reused by another process can't pass for the peer. The
// readings are packed into a 32-byte token in the layout the rest of the
// daemon reads with `LibBsm`.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/host/interop/lib_system.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::ipc {

// The audit ids the kernel keeps for a process outside any login (and for
// every process where auditing is off, as in containers).
inline constexpr uint32_t kAuditIdUnset = platform::process::kAuditIdUnset;

using AuditToken = std::array<uint8_t, 32>;

// The verdict of a peer check.
enum class CallerCheck : int32_t {
  Allowed = 0,
  TokenUnreadable = 1,
  Anonymous = 2,
  WrongAccount = 3,
  WrongSession = 4,
  WrongProcess = 5,
  NotAdministrator = 6,
  NotInteractive = 7,
};
constexpr std::string_view CallerCheckName(CallerCheck check) {
  switch (check) {
    case CallerCheck::Allowed:
      return "Allowed";
    case CallerCheck::TokenUnreadable:
      return "TokenUnreadable";
    case CallerCheck::Anonymous:
      return "Anonymous";
    case CallerCheck::WrongAccount:
      return "WrongAccount";
    case CallerCheck::WrongSession:
      return "WrongSession";
    case CallerCheck::WrongProcess:
      return "WrongProcess";
    case CallerCheck::NotAdministrator:
      return "NotAdministrator";
    case CallerCheck::NotInteractive:
      return "NotInteractive";
  }
  return "Unknown";
}

struct SocketCaller {
  uint32_t EffectiveUserId = 0;
  int32_t ProcessId = 0;
  int32_t AuditSessionId = 0;
  uint32_t AuditUserId = kAuditIdUnset;
  AuditToken Token{};
  // The peer process, pinned; empty for a caller made by hand (tests, policy
  // checks). Not part of equality.
  std::shared_ptr<const platform::process::ProcessHandle> Process;
  // The peer's end of the connection, as the peer process's descriptors name it; unknown when
  // it couldn't be read, and then `PeerSocketError` is the errno of the kernel's socket
  // diagnostics. Not part of equality.
  platform::process::FileIdentity PeerSocket;
  int PeerSocketError = 0;

  // The person behind the process: the audit user, kept across sudo, or the
  // effective user when no login set one.
  uint32_t AccountUserId() const {
    return AuditUserId == kAuditIdUnset ? EffectiveUserId : AuditUserId;
  }
  // Whether the pinned process is still running (false when none is pinned).
  bool ProcessAlive() const;

  friend bool operator==(const SocketCaller& a, const SocketCaller& b) {
    return a.EffectiveUserId == b.EffectiveUserId && a.ProcessId == b.ProcessId &&
           a.AuditSessionId == b.AuditSessionId && a.AuditUserId == b.AuditUserId &&
           a.Token == b.Token;
  }
};

// The fields of an audit token, in the order of its eight 32-bit words.
struct AuditTokenFields {
  uint32_t audit_user_id = kAuditIdUnset;
  uint32_t effective_user_id = 0;
  uint32_t effective_group_id = 0;
  uint32_t real_user_id = 0;
  uint32_t real_group_id = 0;
  int32_t process_id = 0;
  int32_t audit_session_id = 0;
  uint32_t process_version = 0;  // low 32 bits of the start time in clock ticks since boot
};
AuditToken PackAuditToken(const AuditTokenFields& fields);

// The audit-token accessors.
struct LibBsm {
  static uint32_t AuditTokenToEffectiveUserId(const AuditToken& token);
  static int32_t AuditTokenToProcessId(const AuditToken& token);
  static uint32_t AuditTokenToAuditUserId(const AuditToken& token);
  static int32_t AuditTokenToAuditSessionId(const AuditToken& token);
  static uint32_t AuditTokenToProcessVersion(const AuditToken& token);
};

struct SocketPeerReadings {
  // The user id of the kernel's peer credential, after checking it is the
  // whole credential and names a process. Access failures:
  // "The kernel returned {n} bytes of the peer's credential, not {expected}."
  // and "The peer's credential names no process.".
  static uint32_t ConnectedUserId(const void* credential, size_t length);
  // The caller from the readings; the credential's user must be the process's
  // effective user now, else the access failure "The peer connected as user
  // {user}, but its socket was last used by user {last user}.".
  static SocketCaller Combine(uint32_t credential_user_id, uint32_t effective_user_id,
                              int32_t process_id, int32_t audit_session_id, uint32_t audit_user_id);
};

struct SocketPeers {
  // Reads the peer of a connected socket. Every failure is an
  // `AccessDeniedException`; a socket failure becomes "The peer's credential or
  // audit token can't be read." with the socket failure nested.
  static SocketCaller Read(int socket_fd);
  // A reading of the peer that failed with `error`: the access error `message` with the socket
  // failure inside, or, when the daemon ran short of descriptors or memory, that failure alone
  // (the daemon's, no refusal of the peer).
  [[noreturn]] static void ThrowUnreadable(int error, const std::string& message);

  // Where the kernel keeps no audit session for the peer, the session recorded for the very
  // process (its pid and start time in clock ticks since boot) by the stand-ins that start
  // processes into sessions. A process they have no record of is in no session: its session
  // stays unset (kAuditIdUnset), which no session check admits.
  using ProcessSessionSource =
      std::function<std::optional<int32_t>(int32_t pid, uint64_t start_time)>;
  static void SetProcessSessionSource(ProcessSessionSource source);
};

// The rules of the channels. First failure wins, in the order written.
struct SocketChannelPolicy {
  static CallerCheck CheckHelper(const SocketCaller& caller, int32_t launched_audit_session,
                                 int32_t launched_process_id);
  static CallerCheck CheckLoginWindowHelper(
      const SocketCaller& caller, bool console_at_login_window,
      const std::function<bool(const SocketCaller&)>& is_login_window_agent);
  // A console user id of 0 is the argument failure "The indicator runs as the
  // console's signed-in user." ("consoleUserId").
  static CallerCheck CheckIndicator(const SocketCaller& caller, uint32_t console_user_id,
                                    int32_t console_audit_session);
  static CallerCheck CheckCompanion(const SocketCaller& caller, uint32_t console_user_id,
                                    int32_t console_audit_session,
                                    const std::function<bool(const SocketCaller&)>& is_endpoint);
  static CallerCheck CheckControl(const SocketCaller& caller);
  static CallerCheck CheckServer(const SocketCaller& server);
};

}  // namespace trd::daemon::ipc
