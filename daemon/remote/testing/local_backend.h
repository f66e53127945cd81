// Test fixtures for the backend clients and the relay client: the test authority trusted inside
// the test process's own mount namespace, and the local backend (tools/backend) and the local
// relay (tools/relay) run as child processes.
//
// A test binary that talks TLS to the local backend registers the environment once:
//
//   ::testing::Environment* const kAuthority =
//       ::testing::AddGlobalTestEnvironment(new TestAuthorityEnvironment);
//
// Its SetUp (before any test, while the process has one thread) moves the process into a
// private mount namespace, makes an authority with tools/testca.sh and bind-mounts the
// system's bundle with it added, so the daemon's code verifies exactly as in production.
// Without root it records why, and each test skips.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trd::daemon::remote::testing {

class TestAuthorityEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  // Removes both authorities' folders, so a test process leaves nothing in the temp folder.
  void TearDown() override;

  // Empty when the authority is trusted; else why not (the tests skip with it).
  static const std::string& Unavailable();
  // The folder of the trusted authority: ca.pem, server.pem/key (127.0.0.1, localhost),
  // wrongname.pem/key (a name the tests never connect to).
  static const std::string& Folder();
  // An authority nobody trusts, with a server certificate for 127.0.0.1 and localhost.
  static const std::string& Untrusted();
};

// Skips the test when the authority isn't trusted.
#define TRD_REQUIRE_TEST_AUTHORITY()                                                           \
  do {                                                                                         \
    if (!::trd::daemon::remote::testing::TestAuthorityEnvironment::Unavailable().empty())      \
      GTEST_SKIP() << ::trd::daemon::remote::testing::TestAuthorityEnvironment::Unavailable(); \
  } while (0)

// A local server on Node (tools/), started as a child process that prints "listening PORT"
// once it listens; ended by SIGTERM when destroyed.
class NodeServer {
 public:
  // Starts `argv` (its first element "node") and waits for its first line.
  explicit NodeServer(const std::vector<std::string>& argv);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;
  int Port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The local backend, serving on 127.0.0.1 on a port of its own choosing.
class LocalBackend {
 public:
  struct Options {
    std::string cert_folder{};  // default: the trusted authority's folder
    std::string cert_stem = "server";
    std::string relay = "wss://127.0.0.1:8444/v1/agent/connect";
  };
  LocalBackend();
  explicit LocalBackend(Options options);
  ~LocalBackend();
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  int Port() const { return server_->Port(); }
  // "https://127.0.0.1:<port>/"
  std::string BaseAddress() const;
  const std::string& StateFolder() const { return state_; }

  // A fresh install token.
  std::string IssueToken() const;
  // Plans the next answers of a path ("v1/agent/register"): a JSON array of steps.
  void Plan(const std::string& path, const std::string& steps_json) const;
  // The complete lines of received.jsonl.
  std::vector<std::string> Received() const;
  // devices.json as text.
  std::string Devices() const;

 private:
  std::string state_;
  std::unique_ptr<NodeServer> server_;
};

// The local relay, its devices' side on 127.0.0.1 over TLS and its viewers' side on plain
// loopback, both on ports of its own choosing. Tests drive it through its control socket.
class LocalRelay {
 public:
  struct Options {
    // The backend whose devices.json holds the bearer tokens; empty: a folder of the relay's
    // own, filled by `AddDevice`.
    std::string backend_state{};
    int heartbeat_seconds = 20;
    std::string cert_folder{};  // default: the trusted authority's folder
  };
  LocalRelay();
  explicit LocalRelay(Options options);
  ~LocalRelay();
  LocalRelay(const LocalRelay&) = delete;
  LocalRelay& operator=(const LocalRelay&) = delete;

  int Port() const { return port_; }
  int ViewerPort() const { return viewer_port_; }
  // "wss://127.0.0.1:<port>/v1/agent/connect"
  std::string Address() const;
  const std::string& StateFolder() const { return state_; }

  // A device the relay accepts with `token` (only without a backend of the options).
  void AddDevice(const std::string& device_id, const std::string& token,
                 bool access_key_required = false) const;
  // Plans the next upgrades: a JSON array of steps.
  void Plan(const std::string& steps_json) const;
  // POSTs a command (a JSON object) to the control socket; the answer's body. Throws when the
  // relay answers with an error.
  std::string Command(const std::string& json) const;
  // GET of the control socket's "/state".
  std::string State() const;
  // The lines of frames.jsonl and upgrades.jsonl.
  std::vector<std::string> Frames() const;
  std::vector<std::string> Upgrades() const;
  std::vector<std::string> Closes() const;

 private:
  std::string Control(const std::string& method, const std::string& path,
                      const std::string& body) const;

  std::string state_;
  std::string backend_state_;
  pid_t pid_ = -1;
  int input_ = -1;
  int port_ = 0;
  int viewer_port_ = 0;
};

// Runs a command (argv) and gives its standard output, or none when it fails.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv);

// A new folder under the temporary folder, named "<stem>-XXXXXX".
std::string MakeTempFolder(const char* stem);

// The project's source folder (for tools/).
std::string SourceFolder();

}  // namespace trd::daemon::remote::testing
