#include "daemon/ipc/socket_caller.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

#include "base/posix_files.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace trd::daemon::ipc {
namespace {

using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::FileDescriptor;

std::mutex g_console_mutex;
SocketPeers::ConsoleSessionSource g_console_source;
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
  try {
    throw boost::system::system_error(error, boost::system::system_category());
  } catch (...) {
    std::throw_with_nested(
        AccessDeniedException("The peer's credential or audit token can't be read."));
  }
}

// Reads a small file of the process's /proc directory; the directory
// descriptor keeps it to that one process (a reused pid gets another directory).
std::string ReadProcFile(int proc_dir, const char* name) {
  int fd = ::openat(proc_dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) Unreadable(errno);
  FileDescriptor owned(fd);
  std::string text;
  if (int error = base::ReadUpTo(fd, 65536, text); error != 0) Unreadable(error);
  return text;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n'))
    s.remove_suffix(1);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// The first two numbers of a "Uid:" or "Gid:" line of /proc/<pid>/status: real, effective.
bool StatusIds(std::string_view status, std::string_view key, uint32_t& real, uint32_t& effective) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    std::string_view line = status.substr(at, end == std::string_view::npos ? end : end - at);
    at = end == std::string_view::npos ? status.size() : end + 1;
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    uint32_t ids[2];
    for (uint32_t& id : ids) {
      while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
      size_t stop = line.find_first_of("\t ");
      if (!ParseNumber(line.substr(0, stop), id)) return false;
      line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
    }
    real = ids[0];
    effective = ids[1];
    return true;
  }
  return false;
}

// Field 22 of /proc/<pid>/stat, counted after the command name's closing parenthesis.
bool StartTime(std::string_view stat, uint64_t& start) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view rest = stat.substr(close + 1);
  // Fields after the name start at 3 (state); the start time is field 22.
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t stop = rest.find(' ');
    std::string_view value = rest.substr(0, stop);
    if (field == 22) return ParseNumber(value, start);
    if (stop == std::string_view::npos) return false;
    rest.remove_prefix(stop);
  }
  return false;
}

bool Exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  return r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace

std::string_view CallerCheckName(CallerCheck check) {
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

bool SocketCaller::ProcessAlive() const {
  return Process && Process->Valid() && !Exited(Process->Get());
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
  if (length != sizeof(ucred)) {
    throw AccessDeniedException("The kernel returned " + std::to_string(length) +
                                " bytes of the peer's credential, not " +
                                std::to_string(sizeof(ucred)) + ".");
  }
  ucred cred;
  std::memcpy(&cred, credential, sizeof cred);
  // A peer outside this pid namespace, or one that never connected, has no pid.
  if (cred.pid <= 0) throw AccessDeniedException("The peer's credential names no process.");
  return cred.uid;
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

void SocketPeers::SetProcessSessionSource(ProcessSessionSource source) {
  std::lock_guard lock(g_console_mutex);
  g_process_source = std::move(source);
}

void SocketPeers::SetConsoleSessionSource(ConsoleSessionSource source) {
  std::lock_guard lock(g_console_mutex);
  g_console_source = std::move(source);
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

  ucred cred{};
  socklen_t cred_len = sizeof cred;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) Unreadable(errno);
  uint32_t connected_user = SocketPeerReadings::ConnectedUserId(&cred, cred_len);

  // The pidfd the kernel keeps for the connecting process (pinned at connect).
  // Kernels before 6.5 lack it; then the pid is pinned as soon as it is read.
  int pidfd = -1;
  socklen_t pidfd_len = sizeof pidfd;
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfd_len) != 0) {
    if (errno != ENOPROTOOPT && errno != EINVAL) Unreadable(errno);
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
    if (pidfd < 0) Unreadable(errno);
  }
  auto process = std::make_shared<FileDescriptor>(pidfd);

  std::string dir = "/proc/" + std::to_string(cred.pid);
  int proc_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) Unreadable(errno == ENOENT ? ESRCH : errno);
  FileDescriptor proc_dir(proc_fd);
  // While the pinned process runs, its pid can't be taken by another, so the
  // directory just opened is that process's.
  if (Exited(pidfd)) Unreadable(ESRCH);

  std::string status = ReadProcFile(proc_fd, "status");
  std::string stat = ReadProcFile(proc_fd, "stat");
  std::string loginuid = ReadProcFile(proc_fd, "loginuid");
  std::string sessionid = ReadProcFile(proc_fd, "sessionid");

  AuditTokenFields f;
  uint64_t start = 0;
  uint32_t session = kAuditIdUnset;
  if (!StatusIds(status, "Uid:", f.real_user_id, f.effective_user_id) ||
      !StatusIds(status, "Gid:", f.real_group_id, f.effective_group_id) ||
      !StartTime(stat, start) || !ParseNumber(std::string_view(loginuid), f.audit_user_id) ||
      !ParseNumber(std::string_view(sessionid), session)) {
    throw AccessDeniedException("The peer's credential or audit token can't be read.");
  }
  f.process_id = cred.pid;
  f.process_version = static_cast<uint32_t>(start);
  f.audit_session_id = static_cast<int32_t>(session);
  if (session == kAuditIdUnset) {
    SocketPeers::ProcessSessionSource by_process;
    {
      std::lock_guard lock(g_console_mutex);
      by_process = g_process_source;
    }
    if (by_process) {
      if (std::optional<int32_t> recorded = by_process(cred.pid, start)) {
        f.audit_session_id = *recorded;
        session = static_cast<uint32_t>(*recorded);
      }
    }
  }
  if (session == kAuditIdUnset) {
    SocketPeers::ConsoleSessionSource source;
    {
      std::lock_guard lock(g_console_mutex);
      source = g_console_source;
    }
    if (source) {
      if (std::optional<int32_t> console = source()) f.audit_session_id = *console;
    }
  }

  SocketCaller caller = SocketPeerReadings::Combine(
      connected_user, f.effective_user_id, f.process_id, f.audit_session_id, f.audit_user_id);
  caller.Token = PackAuditToken(f);
  caller.Process = std::move(process);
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
  if (caller.AuditSessionId != console_audit_session) return CallerCheck::WrongSession;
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
