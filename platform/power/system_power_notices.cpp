#include "platform/power/system_power_notices.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/power/power_assertions.h"
#include "platform/process/peer_credential.h"

namespace trd::platform::power {

namespace {

constexpr size_t kMaxNotice = 64;

bool Address(const std::string& path, sockaddr_un& address) {
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::optional<uint32_t> TypeOf(std::string_view notice) {
  if (notice == "can-sleep") return kMessageCanSystemSleep;
  if (notice == "will-sleep") return kMessageSystemWillSleep;
  if (notice == "will-not-sleep") return kMessageSystemWillNotSleep;
  if (notice == "powered-on") return kMessageSystemHasPoweredOn;
  return std::nullopt;
}

}  // namespace

std::unique_ptr<PowerNotificationPort> PowerNotificationPort::Register(std::string socket_path,
                                                                       Callback callback,
                                                                       uid_t sender) {
  if (!callback) return nullptr;
  sockaddr_un address{};
  if (!Address(socket_path, address)) return nullptr;
  std::unique_ptr<PowerNotificationPort> port(new PowerNotificationPort());
  port->path_ = std::move(socket_path);
  port->callback_ = std::move(callback);
  port->sender_ = sender;
  const size_t slash = port->path_.rfind('/');
  if (slash != std::string::npos && slash > 0) ::mkdir(port->path_.substr(0, slash).c_str(), 0755);
  port->listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (port->listener_ < 0) return nullptr;
  struct stat st {};
  if (::lstat(port->path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(port->path_.c_str());
  // Made with no bits for group or others, so only root reaches it.
  const mode_t old_mask = ::umask(0177);
  const bool bound =
      ::bind(port->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::umask(old_mask);
  if (!bound || ::listen(port->listener_, 8) != 0 || ::pipe2(port->stop_, O_CLOEXEC) != 0) {
    return nullptr;
  }
  port->thread_ = std::thread([p = port.get()] { p->Run(); });
  return port;
}

PowerNotificationPort::~PowerNotificationPort() {
  if (stop_[1] >= 0) {
    char one = 1;
    (void)::write(stop_[1], &one, 1);
  }
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard lock(mutex_);
    for (auto& [argument, waiting] : waiting_) ::close(waiting.first);
    waiting_.clear();
  }
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  for (int fd : stop_) {
    if (fd >= 0) ::close(fd);
  }
}

void PowerNotificationPort::SetQueue(base::SerialQueue* queue) {
  std::lock_guard lock(mutex_);
  queue_ = queue;
}

void PowerNotificationPort::Run() {
  while (true) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) Handle(connection);
  }
}

void PowerNotificationPort::Handle(int connection) {
  process::PeerCredential peer;
  if (process::PeerCredential::Read(connection, peer) != 0 || peer.uid != sender_) {
    ::close(connection);
    return;
  }
  // A sender has a moment to say what it came for.
  pollfd readable{connection, POLLIN, 0};
  char buffer[kMaxNotice + 1];
  ssize_t n = -1;
  if (::poll(&readable, 1, 1000) == 1) n = ::recv(connection, buffer, sizeof buffer, 0);
  std::optional<uint32_t> type;
  if (n > 0 && static_cast<size_t>(n) <= kMaxNotice) type = TypeOf(std::string_view(buffer, n));
  if (!type) {
    ::close(connection);
    return;
  }
  std::lock_guard lock(mutex_);
  intptr_t argument = 0;
  if (*type == kMessageCanSystemSleep || *type == kMessageSystemWillSleep) {
    argument = next_argument_++;
    waiting_[argument] = {connection, std::string(buffer, n)};
  } else {
    ::close(connection);
  }
  if (queue_ == nullptr) return;
  queue_->Post([callback = callback_, type = *type, argument] { callback(type, argument); });
}

int32_t PowerNotificationPort::AllowPowerChange(intptr_t argument) {
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(argument);
  if (it == waiting_.end()) return kReturnNotFound;
  const std::string answer = "allowed " + std::to_string(argument);
  (void)::send(it->second.first, answer.data(), answer.size(), MSG_NOSIGNAL);
  ::close(it->second.first);
  acknowledged_.push_back(it->second.second + " " + std::to_string(argument) + " allowed");
  waiting_.erase(it);
  return kReturnSuccess;
}

std::vector<std::string> PowerNotificationPort::Acknowledged() const {
  std::lock_guard lock(mutex_);
  return acknowledged_;
}

std::optional<std::string> SendPowerNotice(const std::string& socket_path, std::string_view notice,
                                           std::chrono::milliseconds wait) {
  sockaddr_un address{};
  if (!Address(socket_path, address)) return std::nullopt;
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, notice.data(), notice.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(notice.size())) {
    if (notice != "can-sleep" && notice != "will-sleep") {
      answer = "";
    } else {
      pollfd readable{fd, POLLIN, 0};
      char buffer[kMaxNotice];
      if (::poll(&readable, 1, static_cast<int>(wait.count())) == 1) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) answer = std::string(buffer, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return answer;
}

}  // namespace trd::platform::power
