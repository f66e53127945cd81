#include "daemon/supervision/helper_launch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"
#include "base/periodic_timer.h"
#include "base/serial_queue.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/interop/lib_system.h"
#include "daemon/ipc/interop/lib_system_processes.h"
#include "daemon/supervision/helper_connections.h"
#include "platform/launchd/audit_sessions.h"
#include "platform/process/process_handle.h"
#include "platform/process/process_readings.h"

namespace trd::daemon::supervision {

namespace asio = boost::asio;
using host::interop::AccessDeniedException;
using host::interop::ArgumentException;
using host::interop::ArgumentOutOfRangeException;
using host::interop::InvalidOperationException;
using host::interop::IoException;

std::string_view LogName(HelperLaunchFailure failure) {
  return failure == HelperLaunchFailure::PipeNameTaken ? "PipeNameTaken" : "StartFailed";
}

namespace {

[[noreturn]] void ThrowLaunch(const std::string& message, const std::exception& inner) {
  try {
    throw inner;
  } catch (...) {
    std::throw_with_nested(HelperLaunchException(message));
  }
}

template <class E>
[[noreturn]] void ThrowLaunchWith(const std::string& message, E inner) {
  try {
    throw inner;
  } catch (...) {
    std::throw_with_nested(HelperLaunchException(message));
  }
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

// "/a/b/../c/" -> "/a/c": the full form of an absolute path, without touching the disk.
std::string FullForm(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

bool EndsWithApp(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return tail == ".app";
}

std::optional<std::string> Judge(const std::string& path, bool directory, uint32_t expected_owner) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return path + " can't be read.";
  if (S_ISLNK(st.st_mode)) return path + " is a link.";
  if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return path + " isn't a " + (directory ? "directory" : "file") + ".";
  }
  if (st.st_uid != 0 && st.st_uid != expected_owner) {
    return path + " is owned by user " + std::to_string(st.st_uid) + ".";
  }
  if (st.st_mode & 022) return path + " can be written by accounts other than its owner.";
  std::optional<bool> acl = host::interop::LibSystemFiles::HasAccessControlList(path);
  if (!acl) return path + "'s access control list can't be read.";
  if (*acl) return path + " has an access control list.";
  return std::nullopt;
}

std::optional<std::string> WalkBundle(const std::string& directory, uint32_t expected_owner) {
  DIR* d = ::opendir(directory.c_str());
  if (d == nullptr) return directory + " can't be listed.";
  std::vector<std::pair<std::string, bool>> entries;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string full = directory + "/" + name;
    struct stat st {};
    bool is_dir = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(full, is_dir);
  }
  ::closedir(d);
  for (const auto& [full, is_dir] : entries) {
    if (auto reason = Judge(full, is_dir, expected_owner)) return reason;
    if (is_dir) {
      if (auto reason = WalkBundle(full, expected_owner)) return reason;
    }
  }
  return std::nullopt;
}

std::string SpawnCallFailure(const char* call, int code) {
  return std::string(call) + " failed: " + std::strerror(code) + " (" + std::to_string(code) + ")";
}

}  // namespace

std::string HelperPaths::Executable(const std::string& install_directory,
                                    const std::string& executable) {
  if (install_directory.empty()) throw ArgumentException("installDirectory");
  if (executable.empty()) throw ArgumentException("executable");
  if (HasNul(install_directory) || HasNul(executable)) {
    throw ArgumentException("A path can't hold a NUL.", "executable");
  }
  if (install_directory[0] != '/') {
    throw ArgumentException("The install directory is a full path.", "installDirectory");
  }
  std::string dir = FullForm(install_directory);
  if (dir != "/") dir += "/";
  std::string result = executable[0] == '/' ? FullForm(executable) : FullForm(dir + executable);
  if (result.compare(0, dir.size(), dir) != 0 || result.size() == dir.size()) {
    throw ArgumentException("The helper is a file inside the install directory.", "executable");
  }
  return result;
}

std::optional<std::string> HelperPaths::Untrusted(const std::string& path,
                                                  uint32_t expected_owner) {
  if (auto reason = Judge(path, false, expected_owner)) return reason;
  std::string bundle;
  std::string current = path;
  while (current != "/") {
    size_t slash = current.rfind('/');
    current = slash == 0 ? "/" : current.substr(0, slash);
    if (auto reason = Judge(current, true, expected_owner)) return reason;
    if (bundle.empty() && current != "/" && EndsWithApp(current.substr(current.rfind('/') + 1))) {
      bundle = current;
    }
  }
  if (!bundle.empty()) return WalkBundle(bundle, expected_owner);
  return std::nullopt;
}

DisclaimProvider DefaultDisclaim() {
  return []() -> std::optional<DisclaimOperation> {
    return DisclaimOperation([](void*) { return 0; });
  };
}

// ---------------------------------------------------------------------------------------------
// HelperChild

std::shared_ptr<HelperChild> HelperChild::Watch(pid_t pid) {
  std::shared_ptr<HelperChild> child(new HelperChild(pid));
  child->start_time_ = platform::process::ProcessReadings::StartTime(pid);
  try {
    std::thread(WatchExit, child).detach();
  } catch (const std::system_error& e) {
    throw IoException(std::string("The exit watch can't be started: ") + e.what());
  }
  return child;
}

HelperChild::~HelperChild() = default;

void HelperChild::WatchExit(std::shared_ptr<HelperChild> self) {
  base::SetCurrentThreadName("helper " + std::to_string(self->pid_) + " exit");
  while (!self->TryEnd()) {
  }
  // launchctl recorded the process in its session; that record goes with the process.
  if (self->start_time_) {
    platform::launchd::AuditSessionRegistry registry;
    if (registry.SessionOf(self->pid_, *self->start_time_)) registry.ForgetProcess(self->pid_);
  }
  // Waiters resume on their own executors, never on this thread.
  self->exited_.Cancel();
}

bool HelperChild::TryEnd() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (rc != 0 && errno == EINTR);
  bool exited = rc == 0;
  std::lock_guard lock(mutex_);
  if (exited) {
    // A zombie has no memory figures any more; the reap's resource usage has the peak.
    int status = 0;
    rusage usage{};
    pid_t got;
    do {
      got = ::wait4(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED, &usage);
    } while (got < 0 && errno == EINTR);
    if (got == pid_) {
      if (WIFSTOPPED(status) || WIFCONTINUED(status)) return false;
      code_ = ExitCodeOf(status, terminated_by_us_);
      if (usage.ru_maxrss > 0) peak_ = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
      reaped_ = true;
      return true;
    }
    if (got == 0) return false;
  }
  // waitid or waitpid failed: give the process up.
  code_ = -1;
  reaped_ = true;
  return true;
}

std::optional<int32_t> HelperChild::ExitCode() const {
  std::lock_guard lock(mutex_);
  return code_;
}
bool HelperChild::HasBeenReaped() const {
  std::lock_guard lock(mutex_);
  return reaped_;
}
bool HelperChild::TerminatedByUs() const {
  std::lock_guard lock(mutex_);
  return terminated_by_us_;
}
std::optional<uint64_t> HelperChild::PeakFootprint() const {
  std::lock_guard lock(mutex_);
  return peak_;
}

void HelperChild::Terminate() {
  std::lock_guard lock(mutex_);
  if (reaped_) return;
  terminated_by_us_ = true;
  ::kill(pid_, SIGKILL);
}

std::optional<uint64_t> HelperChild::FootprintBytes() const {
  std::lock_guard lock(mutex_);
  if (reaped_) return std::nullopt;
  ipc::interop::Footprint memory = ipc::interop::LibSystemProcesses::TryReadFootprint(pid_);
  if (!memory.ok) return std::nullopt;
  return memory.footprint_bytes;
}

int32_t HelperChild::ExitCodeOf(int wait_status, bool terminated_by_us) {
  int signal = wait_status & 0x7F;
  if (signal == 0) return (wait_status >> 8) & 0xFF;
  if (signal == SIGKILL && terminated_by_us)
    return static_cast<int32_t>(HelperExitCode::Terminated);
  return 128 + signal;
}

std::string HelperChild::Describe(int32_t code) {
  static constexpr const char* kNames[] = {
      "ServiceClosed", "Disconnected",    "InvalidArguments",  "UntrustedServer", "NoService",
      "AccessDenied",  "VersionMismatch", "ProtocolViolation", "Terminated",      "NoWindow"};
  if (code >= 129 && code <= 159) return "signal " + std::to_string(code - 128);
  if (code >= 0 && code <= 9)
    return std::to_string(code) + " (" + kNames[code] + ", or launchctl's own)";
  return std::to_string(code);
}

void HelperChild::KillAndReap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// ---------------------------------------------------------------------------------------------
// HelperLauncher

HelperLauncher::HelperLauncher(const std::string& install_directory, const std::string& executable,
                               std::vector<std::string> arguments, DisclaimProvider disclaim,
                               uint32_t expected_owner, bool new_process_group,
                               std::string launchctl)
    : arguments_(std::move(arguments)),
      disclaim_(std::move(disclaim)),
      expected_owner_(expected_owner),
      new_process_group_(new_process_group),
      launchctl_(std::move(launchctl)) {
  if (!disclaim_) throw ArgumentException("disclaim");
  for (const auto& a : arguments_) {
    if (HasNul(a)) throw ArgumentException("A command line can't hold a NUL.", "arguments");
  }
  executable_ = HelperPaths::Executable(install_directory, executable);
}

namespace {

// The program a process runs; a program file replaced or removed since (an update) still counts.
std::optional<std::string> ProgramOf(pid_t pid) {
  std::optional<std::string> program = platform::process::ProcessReadings::Executable(pid);
  constexpr std::string_view kReplaced = " (deleted)";
  if (program && program->size() > kReplaced.size() &&
      program->compare(program->size() - kReplaced.size(), kReplaced.size(), kReplaced) == 0) {
    program->resize(program->size() - kReplaced.size());
  }
  return program;
}

}  // namespace

asio::awaitable<std::vector<LeftoverAgent>> HelperLauncher::EndLeftoversAsync(
    const platform::launchd::AuditSessionRegistry& registry, std::chrono::milliseconds wait) const {
  using platform::process::ProcessHandle;
  using platform::process::ProcessReadings;
  std::vector<LeftoverAgent> leftovers;
  // A process's program is named by its real path.
  std::error_code ignored;
  const std::string program = std::filesystem::weakly_canonical(executable_, ignored).string();
  for (const platform::launchd::ProcessRecord& record : registry.Processes()) {
    if (ProcessReadings::StartTime(record.pid) != record.start_time) {
      registry.ForgetProcess(record.pid);  // its process is gone: the record speaks for nobody
      continue;
    }
    if (registry.JobOf(record.pid, record.start_time)) continue;
    // Pinned first, then judged: while the handle is open the pid names this process only.
    ProcessHandle process = ProcessHandle::Open(record.pid);
    if (!process.Valid() || ProcessReadings::StartTime(record.pid) != record.start_time ||
        ProgramOf(record.pid) != program || process.Kill() != 0) {
      continue;
    }
    // The process descriptor turns readable once the process has ended.
    asio::posix::stream_descriptor ending(co_await asio::this_coro::executor, process.Release());
    base::CancellationSource limit(wait);
    auto [ec] = co_await ending.async_wait(
        asio::posix::stream_descriptor::wait_read,
        base::WithCancellation(limit.Token(), asio::as_tuple(asio::use_awaitable)));
    bool ended = !ec;
    if (ended) registry.ForgetProcess(record.pid);
    leftovers.push_back({record.pid, ended});
  }
  co_return leftovers;
}

bool HelperLauncher::InATerminalsForeground() {
  return ::isatty(0) == 1 && ::tcgetpgrp(0) == ::getpgrp();
}

std::shared_ptr<HelperChild> HelperLauncher::Launch(
    uint32_t user_id, const host::interop::FileDescriptor* log) const {
  if (user_id == 0) {
    throw ArgumentException("The helper is started in a signed-in user's session, never root's.",
                            "userId");
  }
  if (auto reason = HelperPaths::Untrusted(executable_, expected_owner_)) {
    ThrowLaunchWith("The helper isn't started: " + *reason, AccessDeniedException(*reason));
  }
  std::optional<DisclaimOperation> disclaim = disclaim_();
  if (!disclaim) {
    ThrowLaunchWith(
        "The helper isn't started: this macOS doesn't export "
        "responsibility_spawnattrs_setdisclaim.",
        InvalidOperationException("responsibility_spawnattrs_setdisclaim"));
  }

  std::vector<std::string> argv_text = {launchctl_, "asuser", std::to_string(user_id), executable_};
  argv_text.insert(argv_text.end(), arguments_.begin(), arguments_.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string env_text = kEnvironment;
  char* envp[] = {env_text.data(), nullptr};

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
  int rc = ::posix_spawnattr_init(&attributes);
  if (rc != 0)
    ThrowLaunchWith("The helper couldn't be started.",
                    IoException(SpawnCallFailure("posix_spawnattr_init", rc)));
  rc = ::posix_spawn_file_actions_init(&actions);
  if (rc != 0) {
    ::posix_spawnattr_destroy(&attributes);
    ThrowLaunchWith("The helper couldn't be started.",
                    IoException(SpawnCallFailure("posix_spawn_file_actions_init", rc)));
  }
  struct Cleanup {
    posix_spawnattr_t* a;
    posix_spawn_file_actions_t* f;
    ~Cleanup() {
      ::posix_spawn_file_actions_destroy(f);
      ::posix_spawnattr_destroy(a);
    }
  } cleanup{&attributes, &actions};

  if ((*disclaim)(&attributes) != 0) {
    ThrowLaunchWith("The helper isn't started: responsibility_spawnattrs_setdisclaim failed.",
                    InvalidOperationException("responsibility_spawnattrs_setdisclaim"));
  }
  auto check = [](const char* call, int code) {
    if (code != 0)
      ThrowLaunchWith("The helper couldn't be started.", IoException(SpawnCallFailure(call, code)));
  };
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  check("posix_spawnattr_setsigdefault", ::posix_spawnattr_setsigdefault(&attributes, &all));
  check("posix_spawnattr_setsigmask", ::posix_spawnattr_setsigmask(&attributes, &none));
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (new_process_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    check("posix_spawnattr_setpgroup", ::posix_spawnattr_setpgroup(&attributes, 0));
  }
  check("posix_spawnattr_setflags", ::posix_spawnattr_setflags(&attributes, flags));
  check("posix_spawn_file_actions_addopen",
        ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0));
  check("posix_spawn_file_actions_addopen",
        ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0));
  if (log != nullptr && log->Valid()) {
    check("posix_spawn_file_actions_adddup2",
          ::posix_spawn_file_actions_adddup2(&actions, log->Get(), 2));
  } else {
    check("posix_spawn_file_actions_addopen",
          ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0));
  }
  check("posix_spawn_file_actions_addchdir_np",
        ipc::interop::LibSystemProcesses::FileActionsAddChangeDirectory(&actions, "/"));
  // No descriptor of the daemon's but the three reaches the agent.
  check("posix_spawn_file_actions_addclosefrom_np",
        ipc::interop::LibSystemProcesses::FileActionsAddCloseFrom(&actions, 3));
  pid_t pid = 0;
  check("posix_spawn",
        ::posix_spawn(&pid, launchctl_.c_str(), &actions, &attributes, argv.data(), envp));
  try {
    return HelperChild::Watch(pid);
  } catch (const std::exception& e) {
    HelperChild::KillAndReap(pid);
    ThrowLaunch("The helper's wait couldn't be started.", e);
  }
}

// ---------------------------------------------------------------------------------------------
// SocketHelperProcess

std::shared_ptr<SocketHelperProcess> SocketHelperProcess::Start(
    asio::any_io_executor executor, std::shared_ptr<HelperChild> child, int32_t session_id,
    std::weak_ptr<HelperConnections> connections, HelperMemoryCap cap) {
  std::shared_ptr<SocketHelperProcess> p(
      new SocketHelperProcess(std::move(child), session_id, std::move(connections)));
  p->memory_watch_ =
      base::StartTask(executor, WatchMemory(p->child_, std::move(cap), p->memory_stop_.Token()));
  return p;
}

asio::awaitable<void> SocketHelperProcess::WatchMemory(std::shared_ptr<HelperChild> child,
                                                       HelperMemoryCap cap,
                                                       base::CancellationToken cancel) {
  base::PeriodicTimer timer(co_await asio::this_coro::executor, cap.Every);
  for (;;) {
    try {
      co_await timer.WaitForNextTickAsync(cancel);
    } catch (...) {
      co_return;  // stopped
    }
    if (child->HasBeenReaped()) co_return;
    std::optional<uint64_t> footprint = child->FootprintBytes();
    if (!footprint || *footprint <= cap.LimitBytes) continue;
    child->Terminate();
    if (cap.Exceeded) cap.Exceeded(child->ProcessId(), *footprint);
    co_return;
  }
}

UnixSocket& SocketHelperProcess::Pipe() {
  UnixSocket* socket = socket_.load();
  if (socket == nullptr) throw InvalidOperationException("The helper hasn't connected.");
  return *socket;
}

ipc::CallerCheck SocketHelperProcess::CheckCaller() {
  UnixSocket* socket = socket_.load();
  if (socket == nullptr) throw AccessDeniedException("The helper hasn't connected.");
  ipc::SocketCaller caller;
  auto connections = connections_.lock();
  if (connections && connections->PeerReaderFn()) {
    caller = connections->PeerReaderFn()(socket->native_handle());
  } else {
    caller = ipc::SocketPeers::Read(socket->native_handle());
  }
  if (!connections) return ipc::CallerCheck::WrongProcess;
  return connections->Check(caller, *this);
}

asio::awaitable<void> SocketHelperProcess::ClosePipeAsync() {
  if (UnixSocket* socket = socket_.load()) ShutDownPipe(socket->native_handle());
  closed_.Cancel();
  co_return;
}

asio::awaitable<void> SocketHelperProcess::AttachAsync(UnixSocket& socket,
                                                       base::CancellationToken cancel) {
  UnixSocket* expected = nullptr;
  if (disposed_.load() || !socket_.compare_exchange_strong(expected, &socket)) co_return;
  connected_.Cancel();
  auto until = base::CancellationSource::CreateLinked({closed_.Token(), cancel});
  auto [ec] = co_await base::WaitAsync(until.Token(), asio::as_tuple(asio::use_awaitable));
  (void)ec;
  // The listener closes the socket once this returns: nobody may use it after that.
  socket_.store(nullptr);
}

asio::awaitable<void> SocketHelperProcess::DisposeAsync() {
  auto self = shared_from_this();  // the registry may hold the last other reference
  if (disposed_.exchange(true)) co_return;
  memory_stop_.Cancel();
  co_await memory_watch_.WaitAsync({}, asio::as_tuple(asio::use_awaitable));
  co_await ClosePipeAsync();
  if (auto connections = connections_.lock()) connections->Forget(this);
  child_->Terminate();
}

// ---------------------------------------------------------------------------------------------
// SocketHelperLauncher

SocketHelperLauncher::SocketHelperLauncher(asio::any_io_executor executor,
                                           std::shared_ptr<HelperLauncher> launcher,
                                           std::shared_ptr<HelperConnections> connections,
                                           ConsoleReader read_console,
                                           std::shared_ptr<host::ChildLogFolder> child_logs,
                                           HelperMemoryCap cap)
    : executor_(std::move(executor)),
      launcher_(std::move(launcher)),
      connections_(std::move(connections)),
      read_console_(std::move(read_console)),
      child_logs_(std::move(child_logs)),
      cap_(std::move(cap)) {
  if (!launcher_) throw ArgumentException("launcher");
  if (!connections_) throw ArgumentException("connections");
  if (!read_console_) throw ArgumentException("readConsole");
}

asio::awaitable<void> SocketHelperLauncher::WaitUntilAdmissibleAsync(
    base::CancellationToken cancel) {
  co_await connections_->WaitForFreeSlotAsync(std::move(cancel));
}

std::shared_ptr<IHelperProcess> SocketHelperLauncher::Launch(int32_t audit_session_id) {
  ConsoleUser console = read_console_();
  if (console.Kind != ConsoleUserKind::SignedIn || console.AuditSessionId != audit_session_id) {
    ThrowLaunchWith("The console's session changed.",
                    InvalidOperationException("The console's session changed."));
  }
  std::optional<host::interop::FileDescriptor> log;
  if (child_logs_) log = child_logs_->OpenForChild(host::ChildLog::Helper);
  // The daemon's handle of the log closes when `log` goes; the agent keeps its own.
  return connections_->Launch([&] {
    auto child = launcher_->Launch(console.UserId, log ? &*log : nullptr);
    return SocketHelperProcess::Start(executor_, std::move(child), audit_session_id, connections_,
                                      cap_);
  });
}

}  // namespace trd::daemon::supervision
