#include "daemon/supervision/helper_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"
#include "daemon/host/interop/failure.h"
#include "daemon/ipc/interop/lib_system_processes.h"
#include "daemon/supervision/helper_launch.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::ArgumentOutOfRangeException;
using host::interop::InvalidOperationException;

// ---------------------------------------------------------------------------------------------
// AttachedConnection

AttachedConnection::AttachedConnection(CheckCallerFn check_caller, ForgetFn forget,
                                       std::string not_connected_text, PeerReader read_peer)
    : check_caller_(std::move(check_caller)),
      forget_(std::move(forget)),
      not_connected_text_(std::move(not_connected_text)),
      read_peer_(read_peer ? std::move(read_peer) : PeerReader(ipc::SocketPeers::Read)) {}

asio::awaitable<void> AttachedConnection::AttachAsync(UnixSocket& socket,
                                                      const ipc::SocketCaller& caller,
                                                      base::CancellationToken cancel) {
  if (disposed_.load()) co_return;
  UnixSocket* expected = nullptr;
  if (!socket_.compare_exchange_strong(expected, &socket)) co_return;  // the later one isn't used
  process_id_.store(caller.ProcessId);
  connected_.Cancel();
  auto until = base::CancellationSource::CreateLinked({closed_.Token(), cancel});
  auto [ec] = co_await base::WaitAsync(until.Token(), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  socket_.store(nullptr);
}

asio::awaitable<void> AttachedConnection::WaitConnectedAsync(base::CancellationToken cancel) {
  auto until = base::CancellationSource::CreateLinked({Connected(), cancel});
  auto [ec] = co_await base::WaitAsync(until.Token(), asio::as_tuple(asio::use_awaitable));
  if (ec || !Connected().IsCancellationRequested()) {
    co_await DisposeAsync();
    cancel.ThrowIfCancellationRequested();
    base::ThrowCancelled();
  }
}

UnixSocket& AttachedConnection::Pipe() {
  UnixSocket* socket = socket_.load();
  if (socket == nullptr) throw InvalidOperationException(not_connected_text_);
  return *socket;
}

ipc::CallerCheck AttachedConnection::CheckCaller() {
  UnixSocket* socket = socket_.load();
  if (socket == nullptr) throw AccessDeniedException(not_connected_text_);
  ipc::SocketCaller peer = read_peer_(socket->native_handle());
  if (peer.ProcessId != process_id_.load()) return ipc::CallerCheck::WrongProcess;
  return check_caller_(peer);
}

void ShutDownPipe(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  char discarded[4096];
  while (::recv(fd, discarded, sizeof discarded, MSG_DONTWAIT) > 0) {
  }
}

asio::awaitable<void> AttachedConnection::ClosePipeAsync() {
  if (UnixSocket* socket = socket_.load()) ShutDownPipe(socket->native_handle());
  closed_.Cancel();
  co_return;
}

asio::awaitable<void> AttachedConnection::DisposeAsync() {
  auto self = shared_from_this();  // the registry may hold the last other reference
  if (disposed_.exchange(true)) co_return;
  co_await ClosePipeAsync();
  if (forget_) forget_(this);
}

// ---------------------------------------------------------------------------------------------
// LaunchdPrint and LoginWindowAgent

namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<uint64_t> Unsigned(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool LaunchdPrint::IsLoginWindowAgent(const std::string& procinfo, const std::string& label,
                                      int32_t pid, int32_t asid,
                                      std::optional<uint32_t> start_time) {
  if (label.empty()) throw ArgumentException("label");
  std::vector<std::string_view> lines;
  std::string_view text = procinfo;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  constexpr std::string_view kPrefix = "loginwindow/";
  constexpr std::string_view kOpen = " = {";
  const std::string suffix = "/" + label;
  size_t header = lines.size();
  std::string_view domain;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (l.size() < kPrefix.size() + kOpen.size() || l.substr(0, kPrefix.size()) != kPrefix ||
        l.substr(l.size() - kOpen.size()) != kOpen) {
      continue;
    }
    std::string_view name = l.substr(0, l.size() - kOpen.size());
    if (name.size() < suffix.size() || name.substr(name.size() - suffix.size()) != suffix) continue;
    std::string_view digits =
        name.substr(kPrefix.size(), name.size() - suffix.size() - kPrefix.size());
    if (!AllDigits(digits)) continue;
    header = i;
    domain = name.substr(0, name.size() - suffix.size());
    break;
  }
  if (header == lines.size()) return false;
  std::optional<std::string_view> state, dom, pid_text, asid_text, start_text;
  for (size_t i = header + 1; i < lines.size() && lines[i] != "}"; ++i) {
    std::string_view l = lines[i];
    if (l.size() < 2 || l[0] != '\t' || l[1] == '\t') continue;
    size_t eq = l.find(" = ");
    if (eq == std::string_view::npos || eq < 2) continue;
    std::string_view key = l.substr(1, eq - 1);
    std::string_view value = l.substr(eq + 3);
    if (value == "{") continue;
    auto take = [&](std::string_view name, std::optional<std::string_view>& slot) {
      if (key == name && !slot) slot = value;
    };
    take("state", state);
    take("domain", dom);
    take("pid", pid_text);
    take("asid", asid_text);
    take("start time", start_text);
  }
  if (!state || *state != "running" || !dom || *dom != domain || !pid_text || !asid_text)
    return false;
  auto p = Unsigned(*pid_text);
  auto a = Unsigned(*asid_text);
  if (!p || !a || *p != static_cast<uint64_t>(pid) || *a != static_cast<uint64_t>(asid))
    return false;
  if (start_time) {
    auto s = start_text ? Unsigned(*start_text) : std::nullopt;
    if (!s || static_cast<uint32_t>(*s) != *start_time) return false;
  }
  return pid > 1 && asid > 0;
}

std::optional<std::string> LoginWindowAgent::Procinfo(int32_t pid, const std::string& launchctl) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  ::posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  ipc::interop::LibSystemProcesses::FileActionsAddCloseFrom(&actions, 3);
  std::string pid_text = std::to_string(pid);
  std::string env_text = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* argv[] = {const_cast<char*>(launchctl.c_str()), const_cast<char*>("procinfo"),
                  pid_text.data(), nullptr};
  char* envp[] = {env_text.data(), nullptr};
  pid_t child = 0;
  int rc = ::posix_spawn(&child, launchctl.c_str(), &actions, nullptr, argv, envp);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return std::nullopt;
  }
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  bool out_open = true, err_open = true, failed = false;
  while (out_open || err_open) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd fds[2] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = true;
      break;
    }
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        (i == 0 ? out_open : err_open) = false;
      } else if (i == 0 && text.size() < 1'048'576) {
        text.append(buf, static_cast<size_t>(got));
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  pid_t got = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    got = ::waitpid(child, &status, WNOHANG);
    if (got != 0) break;
    ::usleep(2000);
  }
  if (got == 0) {
    HelperChild::KillAndReap(child);
    return std::nullopt;
  }
  if (got < 0 || failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool LoginWindowAgent::Runs(const ipc::SocketCaller& caller, const std::string& launchctl) {
  if (caller.ProcessId <= 1 || caller.AuditSessionId <= 0) return false;
  auto text = Procinfo(caller.ProcessId, launchctl);
  if (!text) return false;
  uint32_t start = ipc::LibBsm::AuditTokenToProcessVersion(caller.Token);
  if (!LaunchdPrint::IsLoginWindowAgent(*text, kLabel, caller.ProcessId, caller.AuditSessionId,
                                        start)) {
    return false;
  }
  // The pid still names the process that connected (a pinned caller only).
  return !caller.Process || caller.ProcessAlive();
}

// ---------------------------------------------------------------------------------------------
// HelperConnections

HelperConnections::HelperConnections(ConsoleReader read_console,
                                     IsLoginWindowAgentFn is_login_window_agent,
                                     AttachedConnection::PeerReader read_peer)
    : read_console_(std::move(read_console)),
      is_login_window_agent_(std::move(is_login_window_agent)),
      read_peer_(std::move(read_peer)) {
  if (!read_console_) throw ArgumentException("readConsole");
  if (!is_login_window_agent_) throw ArgumentException("isLoginWindowAgent");
}

std::shared_ptr<SocketHelperProcess> HelperConnections::Launch(
    const std::function<std::shared_ptr<SocketHelperProcess>()>& factory) {
  std::lock_guard lock(mutex_);
  launched_.reset();
  awaited_.reset();
  launched_ = factory();
  return launched_;
}

asio::awaitable<std::shared_ptr<IAttachedHelper>> HelperConnections::WaitForConnectionAsync(
    int32_t audit_session_id, base::CancellationToken cancel) {
  if (audit_session_id != 0) {
    throw ArgumentException("Only the login window's helper is waited for.", "sessionId");
  }
  std::weak_ptr<HelperConnections> weak = weak_from_this();
  auto connection = std::make_shared<AttachedConnection>(
      [weak](const ipc::SocketCaller& caller) {
        auto self = weak.lock();
        return self ? self->CheckAgent(caller) : ipc::CallerCheck::WrongProcess;
      },
      [weak](const AttachedConnection* c) {
        if (auto self = weak.lock()) self->Forget(c);
      },
      "The helper hasn't connected.", read_peer_);
  co_await WaitForFreeSlotAsync(cancel);
  {
    std::lock_guard lock(mutex_);
    launched_.reset();
    awaited_ = connection;
  }
  co_await connection->WaitConnectedAsync(std::move(cancel));
  co_return connection;
}

void HelperConnections::WaitForSlotsOf(std::weak_ptr<ipc::SocketListener> listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

asio::awaitable<void> HelperConnections::WaitForFreeSlotAsync(base::CancellationToken cancel) {
  std::shared_ptr<ipc::SocketListener> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_.lock();
  }
  if (!listener) co_return;
  auto bound = base::CancellationSource::CreateLinked(cancel, kSlotWaitBound);
  std::exception_ptr failure;
  try {
    co_await listener->WaitForFreeSlotAsync(bound.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  // Only the bound passing is taken quietly.
  if (failure && (!base::IsCancellation(failure) || cancel.IsCancellationRequested())) {
    std::rethrow_exception(failure);
  }
}

ipc::CallerCheck HelperConnections::Check(const ipc::SocketCaller& caller,
                                          const SocketHelperProcess& process) const {
  return ipc::SocketChannelPolicy::CheckHelper(caller, process.SessionId(),
                                               process.Child()->ProcessId());
}

ipc::CallerCheck HelperConnections::CheckAgent(const ipc::SocketCaller& caller) const {
  return ipc::SocketChannelPolicy::CheckLoginWindowHelper(
      caller, read_console_().Kind == ConsoleUserKind::LoginWindow, is_login_window_agent_);
}

ipc::CallerCheck HelperConnections::CheckPeer(const ipc::SocketCaller& caller) {
  std::shared_ptr<SocketHelperProcess> launched;
  std::shared_ptr<AttachedConnection> awaited;
  {
    std::lock_guard lock(mutex_);
    launched = launched_;
    awaited = awaited_;
  }
  if (launched) {
    if (launched->Child()->HasBeenReaped()) return ipc::CallerCheck::WrongProcess;
    return Check(caller, *launched);
  }
  if (awaited) return CheckAgent(caller);
  return ipc::CallerCheck::WrongProcess;
}

asio::awaitable<void> HelperConnections::HandleAsync(UnixSocket& socket, ipc::SocketCaller caller,
                                                     base::CancellationToken cancel) {
  std::shared_ptr<SocketHelperProcess> launched;
  std::shared_ptr<AttachedConnection> awaited;
  {
    std::lock_guard lock(mutex_);
    launched = launched_;
    awaited = awaited_;
  }
  if (launched && launched->Child()->ProcessId() == caller.ProcessId) {
    co_await launched->AttachAsync(socket, std::move(cancel));
  } else if (!launched && awaited) {
    co_await awaited->AttachAsync(socket, caller, std::move(cancel));
  }
}

void HelperConnections::Forget(const SocketHelperProcess* process) {
  std::lock_guard lock(mutex_);
  if (launched_.get() == process) launched_.reset();
}

void HelperConnections::Forget(const AttachedConnection* connection) {
  std::lock_guard lock(mutex_);
  if (awaited_.get() == connection) awaited_.reset();
}

}  // namespace trd::daemon::supervision
