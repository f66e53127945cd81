#include "daemon/sessions/test_viewer_driver.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#ifndef TRD_VIEWER_DIR
#error "TRD_VIEWER_DIR names tools/viewer"
#endif

extern char** environ;

namespace trd::daemon::sessions::testing {

namespace json = boost::json;

bool EnterPrivateNetwork(std::string* error) {
  if (unshare(CLONE_NEWNET) != 0) {
    *error = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "socket";
    return false;
  }
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  if (!ok) *error = std::string("bringing lo up: ") + std::strerror(errno);
  close(fd);
  return ok;
}

TestViewerDriver::~TestViewerDriver() { Stop(); }

bool TestViewerDriver::Start(std::string* unavailable, const std::string& page) {
  const std::string dir = TRD_VIEWER_DIR;
  struct stat st;
  if (stat((dir + "/node_modules/playwright-core").c_str(), &st) != 0) {
    *unavailable = "playwright-core isn't installed in tools/viewer (scripts/setup.sh installs it)";
    return false;
  }
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that Stop can end the browser with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  const std::string script = dir + "/driver.mjs";
  char* argv[] = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                  page.empty() ? nullptr : const_cast<char*>("--page"),
                  const_cast<char*>(page.c_str()), nullptr};
  // The driver's own temporary folder, so that nothing the browser keeps outlives the driver.
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/trd-viewer-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  tmp_dir_ = pattern;
  std::vector<std::string> env_text{"TMPDIR=" + tmp_dir_};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMPDIR=", 7) != 0) env_text.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, "node", &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  close(out_pipe[1]);
  to_child_ = in_pipe[1];
  from_child_ = out_pipe[0];
  if (rc != 0) {
    pid_ = -1;
    *unavailable = std::string("node can't be started: ") + std::strerror(rc);
    return false;
  }
  reader_ = std::thread([this] { ReadLoop(); });
  auto first = WaitEvent(
      [](const json::object& e) {
        return e.contains("ev") && (e.at("ev") == "ready" || e.at("ev") == "unavailable");
      },
      std::chrono::seconds(60));
  if (!first.has_value()) {
    *unavailable = "the viewer driver didn't start within 60 s";
    return false;
  }
  if (first->at("ev") == "unavailable") {
    *unavailable = "Chromium can't start: " + json::value_to<std::string>(first->at("error"));
    return false;
  }
  return true;
}

void TestViewerDriver::ReadLoop() {
  std::string buffer;
  char chunk[65536];
  while (true) {
    const ssize_t n = read(from_child_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      const std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      boost::system::error_code ec;
      json::value value = json::parse(line, ec);
      if (ec || !value.is_object()) continue;
      json::object object = value.as_object();
      bool event = false;
      {
        std::lock_guard lock(mutex_);
        if (object.contains("id")) {
          replies_[object.at("id").to_number<int64_t>()] = object;
        } else {
          events_.push_back(object);
          event = true;
        }
      }
      changed_.notify_all();
      if (event) {
        // Under its own lock, so that once OnEvent has replaced a handler it is never called.
        std::lock_guard lock(handler_mutex_);
        if (handler_) handler_(object);
      }
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

json::value TestViewerDriver::Request(json::object request, std::chrono::milliseconds timeout) {
  int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  request["id"] = id;
  const std::string line = json::serialize(request) + "\n";
  size_t written = 0;
  while (written < line.size()) {
    const ssize_t n = write(to_child_, line.data() + written, line.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("the viewer driver is gone");
    written += static_cast<size_t>(n);
  }
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return replies_.count(id) > 0 || ended_; }) ||
      replies_.count(id) == 0) {
    throw std::runtime_error("no answer from the viewer to " +
                             json::value_to<std::string>(request.at("op")));
  }
  json::object reply = std::move(replies_[id]);
  replies_.erase(id);
  if (reply.contains("error")) {
    throw std::runtime_error("the viewer failed " + json::value_to<std::string>(request.at("op")) +
                             ": " + json::value_to<std::string>(reply.at("error")));
  }
  return reply.contains("result") ? reply.at("result") : json::value();
}

std::optional<json::object> TestViewerDriver::WaitEvent(
    const std::function<bool(const json::object&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    for (auto it = events_.begin(); it != events_.end(); ++it) {
      if (match(*it)) {
        json::object found = *it;
        events_.erase(it);
        return found;
      }
    }
    if (ended_) return std::nullopt;
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      for (auto it = events_.begin(); it != events_.end(); ++it) {
        if (match(*it)) {
          json::object found = *it;
          events_.erase(it);
          return found;
        }
      }
      return std::nullopt;
    }
  }
}

void TestViewerDriver::OnEvent(std::function<void(const json::object&)> handler) {
  std::lock_guard lock(handler_mutex_);
  handler_ = std::move(handler);
}

void TestViewerDriver::Stop() {
  if (to_child_ >= 0) {
    close(to_child_);
    to_child_ = -1;
  }
  if (pid_ > 0) {
    // Closing its input makes the driver close the browser; give it a moment.
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      usleep(100 * 1000);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (reader_.joinable()) reader_.join();
  if (from_child_ >= 0) {
    close(from_child_);
    from_child_ = -1;
  }
  if (!tmp_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tmp_dir_, ignored);
    tmp_dir_.clear();
  }
}

}  // namespace trd::daemon::sessions::testing
