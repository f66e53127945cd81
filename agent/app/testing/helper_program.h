// Test support for runs of the agent program: a private mount namespace with
// the daemon's directory and the console stand-in's folder on tmpfs, a small
// daemon end of "helper.sock" that speaks the handshake and then whatever the
// test sends, and the agent started as a child with its standard error kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "base/test_wait.h"

namespace trd::agent::app::testing {

namespace pb = tovanremotedesktop::ipc::v1;

// Moves the calling process into a mount namespace of its own with tmpfs over
// /var/db and /run, so that the system's fixed paths are private to the test.
// False (and nothing changed) when that isn't possible (not root).
bool EnterPrivateSystemPaths();

// A grant store folder of root's with every grant allowed, for the agent's
// environment as TRD_GRANTS_DIR; removed when destroyed.
class AllowedGrants {
 public:
  AllowedGrants();
  ~AllowedGrants();
  std::string environment() const { return "TRD_GRANTS_DIR=" + folder_; }
  const std::string& folder() const { return folder_; }

 private:
  std::string folder_;
};

class DaemonChannelRun;

class FakeDaemon {
 public:
  // Listens on "/var/db/com.qk.vrx.remote-desktop/helper.sock". With
  // `daemonChannel` (when the build has the daemon's IPC) the connection is
  // served by the daemon's own helper channel: its handshake, frame reader and
  // message checks; otherwise by the small reader here.
  explicit FakeDaemon(bool daemonChannel = false);
  static bool HasDaemonChannel();
  // How the daemon's channel ended, once it has.
  std::string ChannelEnd();
  ~FakeDaemon();
  bool ok() const { return listen_fd_ >= 0; }

  // Accepts the agent and answers its Hello with a Welcome of `version`.
  bool Accept(uint32_t version = 1, std::chrono::seconds timeout = std::chrono::seconds(10));
  bool Send(const pb::ServiceToHelper& message);
  // The next message other than health, or none after the timeout.
  std::optional<pb::HelperToService> Next(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Messages other than health that arrived so far, without waiting.
  std::vector<pb::HelperToService> Drain();
  int64_t healthCount();
  void Close();

 private:
  void Read();
  bool daemonChannel_ = false;
  std::unique_ptr<DaemonChannelRun> channel_;
  std::string channelEnd_;
  int listen_fd_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<pb::HelperToService> messages_;
  int64_t health_ = 0;
  bool ended_ = false;
};

class AgentProcess {
 public:
  // Starts the agent program with `arguments` and the environment variable
  // DISPLAY set to `display` (when not empty).
  // With `ownSession` the agent leads a session of its own, as when the
  // daemon starts it.
  AgentProcess(const std::vector<std::string>& arguments, const std::string& display,
               const std::vector<std::string>& environment = {}, bool ownSession = false);
  ~AgentProcess();
  pid_t pid() const { return pid_; }
  // Waits for the exit; the raw wait status, or none after the timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Standard error so far, and standard output.
  std::string Log();
  std::string Output();
  // Waits until standard error holds `text`.
  bool LogHas(const std::string& text,
              std::chrono::milliseconds timeout = base::testing::kGenerous);

 private:
  pid_t pid_ = -1;
  std::string log_path_;
  std::string out_path_;
  std::optional<int> status_;
};

// The program's path, given by the build.
std::string HelperProgramPath();

}  // namespace trd::agent::app::testing
