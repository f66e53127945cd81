#include "daemon/remote/testing/local_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace trd::daemon::remote::testing {

namespace {

std::string g_unavailable = "the test authority wasn't set up";
std::string g_folder;
std::string g_untrusted;

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
  int in = -1;   // the child's standard input, when asked for
};

Spawned Spawn(const std::vector<std::string>& argv, bool with_input = false) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int input_fds[2] = {-1, -1};
  if (with_input && ::pipe2(input_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  if (with_input) posix_spawn_file_actions_adddup2(&actions, input_fds[0], 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (with_input) ::close(input_fds[0]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    if (with_input) ::close(input_fds[1]);
    throw std::runtime_error("can't start " + argv[0]);
  }
  return {pid, pipe_fds[0], input_fds[1]};
}

// Reads a line within `limit`; none when the child closed its output or the time ran out.
std::optional<std::string> ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void WriteWhole(const std::string& file, const std::string& text) {
  const std::string part = file + ".part";
  {
    std::ofstream out(part);
    out << text;
  }
  std::filesystem::rename(part, file);
}

}  // namespace

std::string MakeTempFolder(const char* stem) {
  std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::string SourceFolder() { return TRD_SOURCE_DIR; }

std::optional<std::string> RunCommand(const std::vector<std::string>& argv) {
  Spawned s = Spawn(argv);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(s.out, buffer, sizeof buffer)) > 0) out.append(buffer, n);
  ::close(s.out);
  int status = 0;
  ::waitpid(s.pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

void TestAuthorityEnvironment::SetUp() {
  // Each test file of a program may register the environment; the authority is made once.
  if (!g_folder.empty()) return;
  if (::geteuid() != 0) {
    g_unavailable = "needs root, to trust a test authority in a private mount namespace";
    return;
  }
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    g_unavailable = "no private mount namespace";
    return;
  }
  const std::string script = SourceFolder() + "/tools/testca.sh";
  g_folder = MakeTempFolder("trd-testca");
  g_untrusted = MakeTempFolder("trd-testca-other");
  if (!RunCommand({"bash", script, "make", g_folder, "127.0.0.1", "localhost"}) ||
      !RunCommand({"bash", script, "issue", g_folder, "wrongname", "other.test"}) ||
      !RunCommand({"bash", script, "make", g_untrusted, "127.0.0.1", "localhost"}) ||
      !RunCommand({"bash", script, "trust", g_folder})) {
    g_unavailable = "tools/testca.sh failed";
    return;
  }
  g_unavailable.clear();
}

void TestAuthorityEnvironment::TearDown() {
  std::error_code ignored;
  for (std::string* folder : {&g_folder, &g_untrusted}) {
    if (!folder->empty()) std::filesystem::remove_all(*folder, ignored);
    folder->clear();
  }
}

const std::string& TestAuthorityEnvironment::Unavailable() { return g_unavailable; }
const std::string& TestAuthorityEnvironment::Folder() { return g_folder; }
const std::string& TestAuthorityEnvironment::Untrusted() { return g_untrusted; }

LocalBackend::LocalBackend() : LocalBackend(Options{}) {}

NodeServer::NodeServer(const std::vector<std::string>& argv) {
  Spawned s = Spawn(argv);
  pid_ = s.pid;
  std::optional<std::string> line = ReadLine(s.out, std::chrono::seconds(20));
  ::close(s.out);
  if (!line || line->rfind("listening ", 0) != 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    throw std::runtime_error(argv.size() > 1 ? argv[1] + " didn't start" : "no server");
  }
  port_ = std::stoi(line->substr(10));
}

NodeServer::~NodeServer() {
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

LocalBackend::LocalBackend(Options options) {
  if (options.cert_folder.empty()) options.cert_folder = TestAuthorityEnvironment::Folder();
  state_ = MakeTempFolder("trd-backend");
  const std::string cert = options.cert_folder + "/" + options.cert_stem;
  server_ = std::make_unique<NodeServer>(
      std::vector<std::string>{"node", SourceFolder() + "/tools/backend/backend.mjs", "serve",
                               "--state", state_, "--cert", cert + ".pem", "--key", cert + ".key",
                               "--host", "127.0.0.1", "--port", "0", "--relay", options.relay});
}

LocalBackend::~LocalBackend() {
  server_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

std::string LocalBackend::BaseAddress() const {
  return "https://127.0.0.1:" + std::to_string(Port()) + "/";
}

std::string LocalBackend::IssueToken() const {
  auto out = RunCommand(
      {"node", SourceFolder() + "/tools/backend/backend.mjs", "token", "--state", state_});
  if (!out || out->size() < 2) throw std::runtime_error("no token");
  return out->substr(0, out->size() - 1);
}

void LocalBackend::Plan(const std::string& path, const std::string& steps_json) const {
  const std::string file = state_ + "/plan.json";
  const std::string part = file + ".part";
  {
    std::ofstream out(part);
    out << "{\"" << path << "\":" << steps_json << "}\n";
  }
  std::filesystem::rename(part, file);
}

std::vector<std::string> LocalBackend::Received() const {
  // A line without its end is still being written.
  std::string text = ReadFile(state_ + "/received.jsonl");
  const size_t end = text.find_last_of('\n');
  text.erase(end == std::string::npos ? 0 : end + 1);
  return Lines(text);
}

std::string LocalBackend::Devices() const { return ReadFile(state_ + "/devices.json"); }

LocalRelay::LocalRelay() : LocalRelay(Options{}) {}

LocalRelay::LocalRelay(Options options) {
  state_ = MakeTempFolder("trd-relay");
  backend_state_ = options.backend_state;
  if (backend_state_.empty()) {
    backend_state_ = state_ + "/backend";
    std::filesystem::create_directory(backend_state_);
    WriteWhole(backend_state_ + "/devices.json", "{}\n");
  }
  const std::string cert =
      (options.cert_folder.empty() ? TestAuthorityEnvironment::Folder() : options.cert_folder) +
      "/server";
  Spawned s =
      Spawn({"node", SourceFolder() + "/tools/relay/relay.mjs", "serve", "--state", state_,
             "--cert", cert + ".pem", "--key", cert + ".key", "--backend-state", backend_state_,
             "--heartbeat", std::to_string(options.heartbeat_seconds), "--exit-with-stdin"},
            /*with_input=*/true);
  pid_ = s.pid;
  input_ = s.in;  // the relay ends when this closes, also when the test process dies
  std::optional<std::string> line = ReadLine(s.out, std::chrono::seconds(20));
  ::close(s.out);
  if (!line || line->rfind("listening ", 0) != 0) {
    throw std::runtime_error("the local relay didn't start");
  }
  std::istringstream ports(line->substr(10));
  ports >> port_ >> viewer_port_;
}

LocalRelay::~LocalRelay() {
  if (input_ >= 0) ::close(input_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(state_, ignored);
}

std::string LocalRelay::Address() const {
  return "wss://127.0.0.1:" + std::to_string(port_) + "/v1/agent/connect";
}

void LocalRelay::AddDevice(const std::string& device_id, const std::string& token,
                           bool access_key_required) const {
  std::string devices = ReadFile(backend_state_ + "/devices.json");
  const std::size_t close = devices.rfind('}');
  const bool empty = devices.find('"') == std::string::npos;
  devices = devices.substr(0, close) + (empty ? "" : ",") + "\"" + device_id + "\":{\"bearer\":\"" +
            token + "\",\"accessKeyRequired\":" + (access_key_required ? "true" : "false") + "}}\n";
  WriteWhole(backend_state_ + "/devices.json", devices);
}

void LocalRelay::Plan(const std::string& steps_json) const {
  WriteWhole(state_ + "/plan.json", "{\"upgrade\":" + steps_json + "}\n");
}

std::string LocalRelay::Control(const std::string& method, const std::string& path,
                                const std::string& body) const {
  const std::string socket_path = state_ + "/control.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("the relay's control socket doesn't answer");
  }
  const std::string request =
      method + " " + path + " HTTP/1.0\r\nHost: control\r\n" +
      "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd, request.data() + sent, request.size() - sent);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, n);
  ::close(fd);
  const std::size_t head_end = answer.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("no answer from the relay");
  const std::string text = answer.substr(head_end + 4);
  if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.0 200", 0) != 0) {
    throw std::runtime_error("the relay refused the command: " + text);
  }
  return text;
}

std::string LocalRelay::Command(const std::string& json) const {
  return Control("POST", "/command", json);
}

std::string LocalRelay::State() const { return Control("GET", "/state", ""); }

std::vector<std::string> LocalRelay::Frames() const {
  return Lines(ReadFile(state_ + "/frames.jsonl"));
}

std::vector<std::string> LocalRelay::Upgrades() const {
  return Lines(ReadFile(state_ + "/upgrades.jsonl"));
}

std::vector<std::string> LocalRelay::Closes() const {
  return Lines(ReadFile(state_ + "/closes.jsonl"));
}

}  // namespace trd::daemon::remote::testing
