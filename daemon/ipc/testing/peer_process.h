// Real client processes for tests: a forked child that connects to a Unix
// socket, optionally as another user, and then does what the test tells it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace trd::daemon::ipc::testing {

// The unprivileged user the tests drop to.
inline constexpr uid_t kNobody = 65534;

inline bool DropTo(uid_t uid) {
  return ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0;
}

inline int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Reads until the other end closes; answers the bytes.
inline std::string ReadToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// Whether the other end closes before sending a byte (a close that left bytes of ours unread
// resets the connection); makes nothing, for the child of a threaded process.
inline bool ReadsEnd(int fd) {
  char byte;
  ssize_t n;
  while ((n = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
  }
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Reads exactly `size` bytes, or fewer if the other end closes first.
inline std::string ReadExactly(int fd, size_t size) {
  std::string out(size, '\0');
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out.data() + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// A child process running `body`; its exit status is the body's return value.
//
// Forked from a process whose other threads may be running, the body keeps to system calls: no
// allocation, no stream, no lock. A lock another thread held at the fork is held forever in the
// child, and the sanitizer's allocator takes none of its own around a fork. Whatever the body
// needs (paths, bytes to send) is made before, and it reads a close with ReadsEnd, not ReadToEnd.
class PeerProcess {
 public:
  explicit PeerProcess(std::function<int()> body) {
    pid_ = ::fork();
    if (pid_ == 0) {
      // Never outlive the test: a child left blocked would hold its output open.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      int rc = 99;
      try {
        rc = body();
      } catch (...) {
      }
      ::_exit(rc);
    }
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
  }
  pid_t pid() const { return pid_; }
  // The exit code, or 128 + signal.
  int Wait() {
    if (reaped_) return status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  void Kill() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// A pipe a child and the test use to step in turn.
struct Step {
  Step() {
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Step() {
    ::close(fds[0]);
    ::close(fds[1]);
  }
  void Signal() const { (void)!::write(fds[1], "x", 1); }
  bool Wait() const {
    char c;
    return ::read(fds[0], &c, 1) == 1;
  }
  int fds[2];
};

// A server process of `uid` (root's when 0) listening at `path` for one client, listening once
// constructed. Its exit code tells what reached it: 0 when its client closed without sending a
// byte, 10 when a byte came.
class OneClientServer {
 public:
  OneClientServer(const std::string& path, uid_t uid)
      : process_([this, path, uid] {
          if (uid != 0 && !DropTo(uid)) return 2;
          int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
          if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
              ::listen(fd, 4) != 0)
            return 3;
          ready_.Signal();
          int c = ::accept(fd, nullptr, nullptr);
          return ReadToEnd(c).empty() ? 0 : 10;
        }) {
    listening_ = ready_.Wait();
  }
  bool Listening() const { return listening_; }
  int Wait() { return process_.Wait(); }

 private:
  Step ready_;  // made before the process that signals it
  PeerProcess process_;
  bool listening_ = false;
};

}  // namespace trd::daemon::ipc::testing
