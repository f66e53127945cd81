// A small indicator for the indicator supervision's system tests. It connects to
// "indicator.sock" through the shared client (server check included).
//
//   test_indicator
//       the service manager's job: connects at once, completes the handshake, writes one line
//       per status on standard error, and exits 0 once a status says that its own sign-in
//       closed remote access (as the real indicator does), 1 when the connection ends otherwise.
//   test_indicator --driven
//       does what standard input says, one command a line, and writes one line per event on
//       standard output:
//         connect          -> "connected", or "no connection <failure>"
//         hello            sends Hello; then a reader prints what comes: "welcome <version>",
//                          "status ...", "clipboard <text>", "part <bytes>",
//                          "support <outcome> <file name>", "uninstall <outcome>", and
//                          "closed <bytes read>" when the daemon closes the connection
//         handoff          hands the connection to a child and exits; the child sends Hello once
//                          this process is gone and prints what comes as above
//         stop | close | update | support     the request
//         grant <n>        a grants request
//         clipboard <text> clipboard text; "clipboard-size <n>" sends n letters
//         uninstall <hex>  an uninstall with these authorization bytes
//         hello-again      a second Hello (a protocol violation)
//         quit             exits 0
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "agent/shared/unix_socket.h"
#include "ipc/shared_limits.h"

namespace {

namespace pb = ::tovanremotedesktop::ipc::v1;
using trd::agent::shared::UnixSocket;

std::mutex g_out;
void Say(const std::string& line) {
  std::lock_guard lock(g_out);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool Send(UnixSocket& socket, const pb::IndicatorToService& m) {
  std::string body = m.SerializeAsString();
  std::string frame(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
  frame += body;
  try {
    socket.write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()});
    return true;
  } catch (...) {
    return false;
  }
}

// Reads exactly n bytes; adds what it read to `total`.
bool ReadExact(UnixSocket& socket, uint8_t* p, size_t n, size_t& total) {
  while (n > 0) {
    size_t got = 0;
    try {
      got = socket.read({p, n});
    } catch (...) {
      return false;
    }
    if (got == 0) return false;
    p += got;
    n -= got;
    total += got;
  }
  return true;
}

std::optional<pb::ServiceToIndicator> Receive(UnixSocket& socket, size_t& total) {
  uint8_t header[4];
  if (!ReadExact(socket, header, 4, total)) return std::nullopt;
  uint32_t n =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (n == 0 || n > trd::ipc::IndicatorLimits::maxBytes) return std::nullopt;
  std::vector<uint8_t> body(n);
  if (!ReadExact(socket, body.data(), n, total)) return std::nullopt;
  pb::ServiceToIndicator m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(n))) return std::nullopt;
  return m;
}

std::string Describe(const pb::IndicatorStatus& s) {
  std::string names;
  for (const auto& v : s.sessions()) {
    names += (names.empty() ? "" : ",") + v.viewer_display_name() + ":" +
             std::to_string(v.access()) + ":" + (v.clipboard() ? "c" : "-");
  }
  std::string missing, unknown;
  for (int g : s.helper_grants().missing()) missing += std::to_string(g);
  for (int g : s.helper_grants().unknown()) unknown += std::to_string(g);
  return "status sessions=" + names +
         " blocked=" + (s.has_new_sessions_blocked_until() ? "1" : "0") +
         " close=" + std::to_string(s.close_block()) +
         " availability=" + std::to_string(s.availability()) +
         " update=" + std::to_string(s.update()) +
         " key=" + (s.access_key_protected() ? "1" : "0") +
         " grants=" + (s.has_helper_grants() ? missing + "/" + unknown : "none");
}

std::string Describe(const pb::ServiceToIndicator& m) {
  switch (m.message_case()) {
    case pb::ServiceToIndicator::kWelcome:
      return "welcome " + std::to_string(m.welcome().protocol_version());
    case pb::ServiceToIndicator::kStatus:
      return Describe(m.status());
    case pb::ServiceToIndicator::kClipboardText:
      return "clipboard " + m.clipboard_text().text();
    case pb::ServiceToIndicator::kSupportFilePart:
      return "part " + std::to_string(m.support_file_part().data().size());
    case pb::ServiceToIndicator::kSupportFileResult:
      return "support " + std::to_string(m.support_file_result().outcome()) + " " +
             m.support_file_result().file_name();
    case pb::ServiceToIndicator::kUninstallResult:
      return "uninstall " + std::to_string(m.uninstall_result().outcome());
    default:
      return "unknown";
  }
}

void PrintUntilClosed(UnixSocket& socket) {
  size_t total = 0;
  while (auto m = Receive(socket, total)) Say(Describe(*m));
  Say("closed " + std::to_string(total));
}

bool SendHello(UnixSocket& socket) {
  pb::IndicatorToService hello;
  hello.mutable_hello()->set_protocol_version(1);
  return Send(socket, hello);
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

int Job() {
  std::shared_ptr<UnixSocket> socket;
  try {
    socket = UnixSocket::connect(trd::ipc::IndicatorLimits::socketPath, std::chrono::seconds(5));
    trd::agent::shared::ServerPeerCheck::check(*socket, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test indicator %d: no connection: %s\n", ::getpid(), e.what());
    return 1;
  }
  if (!SendHello(*socket)) return 1;
  size_t total = 0;
  while (auto m = Receive(*socket, total)) {
    std::fprintf(stderr, "test indicator %d: %s\n", ::getpid(), Describe(*m).c_str());
    if (m->has_status() && m->status().close_block() == pb::CLOSE_BLOCK_HOLDER_THIS_SIGN_IN) {
      return 0;
    }
  }
  return 1;
}

int Driven() {
  std::shared_ptr<UnixSocket> socket;
  std::thread reader;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command = line.substr(0, line.find(' '));
    std::string argument = line.size() > command.size() ? line.substr(command.size() + 1) : "";
    pb::IndicatorToService m;
    if (command == "connect") {
      try {
        socket =
            UnixSocket::connect(trd::ipc::IndicatorLimits::socketPath, std::chrono::seconds(5));
        Say("connected");
      } catch (const std::exception& e) {
        Say(std::string("no connection ") + e.what());
      }
      continue;
    }
    if (command == "quit") break;
    if (!socket) {
      Say("not connected");
      continue;
    }
    if (command == "hello") {
      SendHello(*socket);
      reader = std::thread([socket] { PrintUntilClosed(*socket); });
      continue;
    }
    if (command == "handoff") {
      pid_t parent = ::getpid();
      if (::fork() == 0) {
        while (::getppid() == parent) ::usleep(1000);
        SendHello(*socket);
        PrintUntilClosed(*socket);
        _exit(0);
      }
      _exit(0);
    }
    if (command == "stop") {
      m.mutable_stop();
    } else if (command == "close") {
      m.mutable_close();
    } else if (command == "update") {
      m.mutable_update_check();
    } else if (command == "support") {
      m.mutable_support_file();
    } else if (command == "grant") {
      m.mutable_grants_request()->set_grant(static_cast<pb::HelperGrant>(std::stoi(argument)));
    } else if (command == "clipboard") {
      m.mutable_clipboard_text()->set_text(argument);
    } else if (command == "clipboard-size") {
      m.mutable_clipboard_text()->set_text(std::string(std::stoul(argument), 'x'));
    } else if (command == "uninstall") {
      m.mutable_uninstall()->set_authorization(FromHex(argument));
    } else if (command == "hello-again") {
      m.mutable_hello()->set_protocol_version(1);
    } else {
      Say("unknown command " + command);
      continue;
    }
    if (!Send(*socket, m)) Say("send failed");
  }
  if (socket) socket->shutdown();
  if (reader.joinable()) reader.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--driven") return Driven();
  return Job();
}
