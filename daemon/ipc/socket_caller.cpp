#include "daemon/ipc/socket_caller.h"

#include <sys/socket.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/process/peer_credential.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::ipc {
namespace {

using host::interop::AccessDeniedException;
using host::interop::ArgumentException;

std::mutex g_source_mutex;
SocketPeers::ProcessSessionSource g_process_source;

void PutWord(AuditToken& token, int index, uint32_t value) {
  std::memcpy(token.data() + index * 4, &value, 4);
}
uint32_t GetWord(const AuditToken& token, int index) {
  uint32_t v;
  std::memcpy(&v, token.data() + index * 4, 4);
  return v;
}

[[noreturn]] void Unreadable(int error) {
  SocketPeers::ThrowUnreadable(error, "The peer's credential or audit token can't be read.");
}

// Reads one file of the peer's process entry; a failed read makes the peer unreadable.
std::string ReadEntry(const platform::process::ProcessEntry& entry, const char* name) {
  std::string text;
  if (int error = entry.Read(name, text); error != 0) Unreadable(error);
  return text;
}

// The user of a whole credential that names a process.
uint32_t CredentialUser(const platform::process::PeerCredential& cred) {
  const size_t whole = platform::process::PeerCredential::WholeLength();
  if (cred.length != whole) {
    throw AccessDeniedException("The kernel returned " + std::to_string(cred.length) +
                                " bytes of the peer's credential, not " + std::to_string(whole) +
                                ".");
  }
  // A peer outside this pid namespace, or one that never connected, has no pid.
  if (cred.pid <= 0) throw AccessDeniedException("The peer's credential names no process.");
  return cred.uid;
}

}  // namespace

bool SocketCaller::ProcessAlive() const {
  return Process && Process->Valid() && !Process->Exited();
}

AuditToken PackAuditToken(const AuditTokenFields& f) {
  AuditToken t{};
  PutWord(t, 0, f.audit_user_id);
  PutWord(t, 1, f.effective_user_id);
  PutWord(t, 2, f.effective_group_id);
  PutWord(t, 3, f.real_user_id);
  PutWord(t, 4, f.real_group_id);
  PutWord(t, 5, static_cast<uint32_t>(f.process_id));
  PutWord(t, 6, static_cast<uint32_t>(f.audit_session_id));
  PutWord(t, 7, f.process_version);
  return t;
}

uint32_t LibBsm::AuditTokenToAuditUserId(const AuditToken& t) { return GetWord(t, 0); }
uint32_t LibBsm::AuditTokenToEffectiveUserId(const AuditToken& t) { return GetWord(t, 1); }
int32_t LibBsm::AuditTokenToProcessId(const AuditToken& t) {
  return static_cast<int32_t>(GetWord(t, 5));
}
int32_t LibBsm::AuditTokenToAuditSessionId(const AuditToken& t) {
  return static_cast<int32_t>(GetWord(t, 6));
}
uint32_t LibBsm::AuditTokenToProcessVersion(const AuditToken& t) { return GetWord(t, 7); }

uint32_t SocketPeerReadings::ConnectedUserId(const void* credential, size_t length) {
  return CredentialUser(platform::process::PeerCredential::Decode(credential, length));
}

SocketCaller SocketPeerReadings::Combine(uint32_t credential_user_id, uint32_t effective_user_id,
                                         int32_t process_id, int32_t audit_session_id,
                                         uint32_t audit_user_id) {
  if (credential_user_id != effective_user_id) {
    throw AccessDeniedException("The peer connected as user " + std::to_string(credential_user_id) +
                                ", but its socket was last used by user " +
                                std::to_string(effective_user_id) + ".");
  }
  SocketCaller c;
  c.EffectiveUserId = effective_user_id;
  c.ProcessId = process_id;
  c.AuditSessionId = audit_session_id;
  c.AuditUserId = audit_user_id;
  return c;
}

// A reading that failed because the daemon ran short of descriptors or memory is the daemon's
// failure, not the peer's: it is no access refusal.
void SocketPeers::ThrowUnreadable(int error, const std::string& message) {
  if (host::interop::LibSystem::IsShortage(error)) {
    throw boost::system::system_error(error, boost::system::system_category(),
                                      "The peer can't be read");
  }
  try {
    throw boost::system::system_error(error, boost::system::system_category());
  } catch (...) {
    std::throw_with_nested(AccessDeniedException(message));
  }
}

void SocketPeers::SetProcessSessionSource(ProcessSessionSource source) {
  std::lock_guard lock(g_source_mutex);
  g_process_source = std::move(source);
}

SocketCaller SocketPeers::Read(int socket_fd) {
  if (socket_fd < 0) throw ArgumentException("socket");
  sockaddr_storage addr{};
  socklen_t addr_len = sizeof addr;
  if (::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&addr), &addr_len) != 0)
    Unreadable(errno);
  if (addr.ss_family != AF_UNIX) {
    throw AccessDeniedException(
        "The peer of a socket other than a Unix domain socket can't be read.");
  }

  platform::process::PeerCredential cred;
  if (int error = platform::process::PeerCredential::Read(socket_fd, cred); error != 0)
    Unreadable(error);
  uint32_t connected_user = CredentialUser(cred);

  // The process as the kernel pinned it at connect; where it keeps none, pinned as soon as the
  // pid is read.
  int error = 0;
  auto process = std::make_shared<platform::process::ProcessHandle>(
      platform::process::ProcessHandle::OfPeer(socket_fd, cred.pid, &error));
  if (!process->Valid()) Unreadable(error);

  platform::process::ProcessEntry entry = platform::process::ProcessEntry::Open(cred.pid, &error);
  if (!entry.Valid()) Unreadable(error);
  // While the pinned process runs, its pid can't be taken by another, so the entry just opened
  // is that process's.
  if (process->Exited()) Unreadable(ESRCH);

  std::string status = ReadEntry(entry, "status");
  std::string stat = ReadEntry(entry, "stat");
  std::string loginuid = ReadEntry(entry, "loginuid");
  std::string sessionid = ReadEntry(entry, "sessionid");

  using platform::process::ProcessText;
  auto user = ProcessText::Ids(status, "Uid:");
  auto group = ProcessText::Ids(status, "Gid:");
  auto start_time = ProcessText::StartTime(stat);
  auto audit_user = ProcessText::AuditId(loginuid);
  auto audit_session = ProcessText::AuditId(sessionid);
  if (!user || !group || !start_time || !audit_user || !audit_session) {
    throw AccessDeniedException("The peer's credential or audit token can't be read.");
  }
  AuditTokenFields f;
  f.real_user_id = user->real;
  f.effective_user_id = user->effective;
  f.real_group_id = group->real;
  f.effective_group_id = group->effective;
  f.audit_user_id = *audit_user;
  uint64_t start = *start_time;
  uint32_t session = *audit_session;
  f.process_id = cred.pid;
  f.process_version = static_cast<uint32_t>(start);
  f.audit_session_id = static_cast<int32_t>(session);
  if (session == kAuditIdUnset) {
    SocketPeers::ProcessSessionSource by_process;
    {
      std::lock_guard lock(g_source_mutex);
      by_process = g_process_source;
    }
    if (by_process) {
      if (std::optional<int32_t> recorded = by_process(cred.pid, start)) {
        f.audit_session_id = *recorded;
      }
    }
  }

  SocketCaller caller = SocketPeerReadings::Combine(
      connected_user, f.effective_user_id, f.process_id, f.audit_session_id, f.audit_user_id);
  caller.Token = PackAuditToken(f);
  caller.Process = std::move(process);
  // Left unknown when it can't be read: only the checks that need it fail then.
  caller.PeerSocketError =
      platform::process::PeerCredential::PeerSocket(socket_fd, caller.PeerSocket);
  return caller;
}

CallerCheck SocketChannelPolicy::CheckHelper(const SocketCaller& caller,
                                             int32_t launched_audit_session,
                                             int32_t launched_process_id) {
  if (caller.EffectiveUserId != 0) return CallerCheck::WrongAccount;
  if (caller.AuditSessionId != launched_audit_session) return CallerCheck::WrongSession;
  if (caller.ProcessId != launched_process_id) return CallerCheck::WrongProcess;
  return CallerCheck::Allowed;
}

CallerCheck SocketChannelPolicy::CheckLoginWindowHelper(
    const SocketCaller& caller, bool console_at_login_window,
    const std::function<bool(const SocketCaller&)>& is_login_window_agent) {
  if (!is_login_window_agent) throw ArgumentException("isLoginWindowAgent");
  if (caller.EffectiveUserId != 0) return CallerCheck::WrongAccount;
  if (!console_at_login_window) return CallerCheck::WrongSession;
  if (!is_login_window_agent(caller)) return CallerCheck::WrongProcess;
  return CallerCheck::Allowed;
}

CallerCheck SocketChannelPolicy::CheckIndicator(const SocketCaller& caller,
                                                uint32_t console_user_id,
                                                int32_t console_audit_session) {
  if (console_user_id == 0) {
    throw ArgumentException("The indicator runs as the console's signed-in user.", "consoleUserId");
  }
  if (caller.EffectiveUserId != console_user_id) return CallerCheck::WrongAccount;
  // A peer in no session is in none of the console's.
  if (caller.AuditSessionId == static_cast<int32_t>(kAuditIdUnset) ||
      caller.AuditSessionId != console_audit_session) {
    return CallerCheck::WrongSession;
  }
  return CallerCheck::Allowed;
}

CallerCheck SocketChannelPolicy::CheckCompanion(
    const SocketCaller& caller, uint32_t console_user_id, int32_t console_audit_session,
    const std::function<bool(const SocketCaller&)>& is_endpoint) {
  if (!is_endpoint) throw ArgumentException("isEndpoint");
  CallerCheck check = CheckIndicator(caller, console_user_id, console_audit_session);
  if (check != CallerCheck::Allowed) return check;
  return is_endpoint(caller) ? CallerCheck::Allowed : CallerCheck::WrongProcess;
}

CallerCheck SocketChannelPolicy::CheckControl(const SocketCaller& caller) {
  return caller.EffectiveUserId != 0 ? CallerCheck::NotAdministrator : CallerCheck::Allowed;
}

CallerCheck SocketChannelPolicy::CheckServer(const SocketCaller& server) {
  return server.EffectiveUserId != 0 ? CallerCheck::WrongAccount : CallerCheck::Allowed;
}

}  // namespace trd::daemon::ipc
