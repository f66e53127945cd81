#include "agent/app/testing/helper_program.h"

#include "agent/app/testing/daemon_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace trd::agent::app::testing {
namespace {

constexpr const char* kDaemonFolder = "/var/db/com.qk.vrx.remote-desktop";
constexpr const char* kHelperSocket = "/var/db/com.qk.vrx.remote-desktop/helper.sock";

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, out + done, count - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::optional<std::string> ReadFrame(int fd) {
  unsigned char header[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), 4)) return std::nullopt;
  const uint32_t length =
      header[0] | (header[1] << 8) | (header[2] << 16) | (static_cast<uint32_t>(header[3]) << 24);
  if (length == 0 || length > 8'388'608) return std::nullopt;
  std::string body(length, '\0');
  if (!ReadAll(fd, body.data(), length)) return std::nullopt;
  return body;
}

std::string Frame(const std::string& body) {
  std::string out(4, '\0');
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return out + body;
}

// Makes "/var/db" where the machine has none, on an overlay of "/var" whose changes stay in a
// tmpfs of this mount namespace, so the machine itself never gets the folder.
bool MakeVarDbInThisNamespace() {
  if (std::filesystem::is_directory("/var/db")) return true;
  if (::mount("tmpfs", "/mnt", "tmpfs", 0, "mode=0700") != 0) return false;
  if (::mkdir("/mnt/upper", 0755) != 0 || ::mkdir("/mnt/work", 0700) != 0) return false;
  if (::mount("overlay", "/var", "overlay", 0,
              "lowerdir=/var,upperdir=/mnt/upper,workdir=/mnt/work") != 0) {
    return false;
  }
  return ::mkdir("/var/db", 0755) == 0;
}

}  // namespace

bool EnterPrivateSystemPaths() {
  if (geteuid() != 0) return false;
  if (::unshare(CLONE_NEWNS) != 0) return false;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  if (!MakeVarDbInThisNamespace()) return false;
  if (::mount("tmpfs", "/var/db", "tmpfs", 0, "mode=0755") != 0) return false;
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) return false;
  ::mkdir(kDaemonFolder, 0755);
  ::mkdir("/run/com.qk.vrx.remote-desktop", 0755);
  return true;
}

bool FakeDaemon::HasDaemonChannel() {
#ifdef TRD_WITH_DAEMON_CHANNEL
  return true;
#else
  return false;
#endif
}

std::string FakeDaemon::ChannelEnd() {
  std::lock_guard guard(mutex_);
  return channelEnd_;
}

FakeDaemon::FakeDaemon(bool daemonChannel) : daemonChannel_(daemonChannel && HasDaemonChannel()) {
  ::unlink(kHelperSocket);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, kHelperSocket, sizeof address.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return;
  }
  ::chmod(kHelperSocket, 0600);
  listen_fd_ = fd;
}

FakeDaemon::~FakeDaemon() {
  Close();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

bool FakeDaemon::Accept(uint32_t version, std::chrono::seconds timeout) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count() * 1000)) != 1) return false;
  fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd_ < 0) return false;
  {
    std::lock_guard guard(mutex_);
    messages_.clear();
    ended_ = false;
    channelEnd_.clear();
  }
#ifdef TRD_WITH_DAEMON_CHANNEL
  if (daemonChannel_) {
    const int channel_fd = ::dup(fd_);
    channel_ = DaemonChannelRun::Start(
        channel_fd,
        [this](const pb::HelperToService& m) {
          std::lock_guard guard(mutex_);
          if (m.has_health()) {
            ++health_;
          } else {
            messages_.push_back(m);
          }
          changed_.notify_all();
        },
        [this](std::string end) {
          std::lock_guard guard(mutex_);
          channelEnd_ = std::move(end);
          ended_ = true;
          changed_.notify_all();
        });
    return true;
  }
#endif
  const auto hello = ReadFrame(fd_);
  pb::HelperToService first;
  if (!hello || !first.ParseFromString(*hello) || !first.has_hello()) return false;
  pb::ServiceToHelper welcome;
  welcome.mutable_welcome()->set_protocol_version(version);
  if (!Send(welcome)) return false;
  reader_ = std::thread([this] { Read(); });
  return true;
}

bool FakeDaemon::Send(const pb::ServiceToHelper& message) {
  return fd_ >= 0 && WriteAll(fd_, Frame(message.SerializeAsString()));
}

void FakeDaemon::Read() {
  for (;;) {
    const auto body = ReadFrame(fd_);
    pb::HelperToService message;
    std::lock_guard guard(mutex_);
    if (!body || !message.ParseFromString(*body)) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    if (message.has_health()) {
      ++health_;
    } else {
      messages_.push_back(std::move(message));
    }
    changed_.notify_all();
  }
}

std::optional<pb::HelperToService> FakeDaemon::Next(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [this] { return !messages_.empty() || ended_; });
  if (messages_.empty()) return std::nullopt;
  pb::HelperToService m = std::move(messages_.front());
  messages_.pop_front();
  return m;
}

std::vector<pb::HelperToService> FakeDaemon::Drain() {
  std::lock_guard guard(mutex_);
  std::vector<pb::HelperToService> out(messages_.begin(), messages_.end());
  messages_.clear();
  return out;
}

int64_t FakeDaemon::healthCount() {
  std::lock_guard guard(mutex_);
  return health_;
}

void FakeDaemon::Close() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  channel_.reset();
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

AllowedGrants::AllowedGrants() {
  char path[] = "/tmp/agent-grants-XXXXXX";
  folder_ = ::mkdtemp(path);
  ::chmod(folder_.c_str(), 0755);
  for (const char* name : {"screen-recording", "accessibility", "remote-desktop"}) {
    std::ofstream(folder_ + "/" + name) << "allowed\n";
    ::chmod((folder_ + "/" + name).c_str(), 0644);
  }
}

AllowedGrants::~AllowedGrants() {
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

AgentProcess::AgentProcess(const std::vector<std::string>& arguments, const std::string& display,
                           const std::vector<std::string>& environment, bool ownSession) {
  char path[] = "/tmp/agent-log-XXXXXX";
  const int log_fd = ::mkstemp(path);
  log_path_ = path;
  char out_path[] = "/tmp/agent-out-XXXXXX";
  const int out_fd = ::mkstemp(out_path);
  out_path_ = out_path;
  const std::string program = HelperProgramPath();
  // Made before the fork: the test may have threads running (a fake daemon's, an event
  // recorder's), so the child keeps to system calls.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  if (!display.empty()) env.push_back("DISPLAY=" + display);
  env.insert(env.end(), environment.begin(), environment.end());
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    if (ownSession) ::setsid();
    ::dup2(log_fd, 2);
    const int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd, 1);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log_fd);
  ::close(out_fd);
}

AgentProcess::~AgentProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int s;
    ::waitpid(pid_, &s, 0);
  }
  ::unlink(log_path_.c_str());
  ::unlink(out_path_.c_str());
}

std::optional<int> AgentProcess::Wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    int s = 0;
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      status_ = s;
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::string AgentProcess::Log() {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string AgentProcess::Output() {
  std::ifstream in(out_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool AgentProcess::LogHas(const std::string& text, std::chrono::milliseconds timeout) {
  return base::testing::WaitUntil([&] { return Log().find(text) != std::string::npos; }, timeout,
                                  std::chrono::milliseconds(10));
}

std::string HelperProgramPath() { return TRD_HELPER_PROGRAM; }

}  // namespace trd::agent::app::testing
