// Test helpers: temporary folders, and real peers of other users (forked
// children that drop to another uid) for the socket tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

namespace trd::agent::shared::testing {

inline constexpr uid_t kNobody = 65534;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "agentcore-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Lets a peer of another user create and reach sockets here.
  void OpenToAll() const { ::chmod(path_.c_str(), 0777); }

 private:
  std::string path_;
};

inline bool IsRoot() { return ::geteuid() == 0; }

// Drops the calling process to `uid` for good. Only for forked children.
inline bool DropTo(uid_t uid) {
  return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// Binds and listens on `path` in a socket of its own; returns the descriptor.
inline int ListenOn(const std::string& path, int backlog = 8) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A listener in a child process of another user, alive until destroyed. With
// `dropAfterListen` the child binds and listens as root and only then drops, so
// the kernel's credential of the socket and the process's current user differ.
class ForeignListener {
 public:
  ForeignListener(const std::string& path, uid_t uid, bool dropAfterListen) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      int fd = -1;
      if (dropAfterListen) {
        fd = ListenOn(path);
        if (fd < 0 || !DropTo(uid)) ::_exit(10);
      } else {
        if (!DropTo(uid)) ::_exit(11);
        fd = ListenOn(path);
        if (fd < 0) ::_exit(12);
      }
      const char ok = 1;
      if (::write(ready[1], &ok, 1) != 1) ::_exit(13);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    ready_ = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
  }
  ~ForeignListener() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Runs `body` in a forked child dropped to `uid` and returns its exit status
// (or -1 when it did not exit normally). The body may allocate, lock and throw,
// so call it only while the process has no other thread: a lock another thread
// held at the fork stays held in the child.
inline int RunAs(uid_t uid, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!DropTo(uid)) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace trd::agent::shared::testing
