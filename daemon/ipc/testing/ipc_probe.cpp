// A client of the daemon's sockets for the system tests, one behaviour per run:
//
//   ipc_probe [--as UID] [--drop-after-connect] hello PATH CHANNEL VERSION
//       sends a Hello on the channel's envelope and prints "welcome N" or
//       "closed after B bytes"
//   ipc_probe [--as UID] silent PATH       sends nothing; prints "closed after B bytes in S s"
//   ipc_probe [--as UID] garbage PATH      sends bytes that are no frame; prints what came back
//   ipc_probe [--as UID] stall PATH        sends half a frame header and waits; as silent
//   ipc_probe [--as UID] flood PATH N [CHANNEL]  opens N silent connections at once, then says
//                                          Hello on those still open; prints how many were
//                                          answered and how many were closed at once
//   ipc_probe [--as UID] big PATH BYTES    a first frame announcing BYTES; as silent
//
// Exit 0 when the probe ran (whatever the daemon answered), 2 on a usage or connect failure.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/ipc/testing/run_async.h"

namespace pb = ::tovanremotedesktop::ipc::v1;
using trd::daemon::ipc::testing::Frame;
using trd::daemon::ipc::testing::WriteAll;

namespace {

uid_t g_as = 0;
bool g_as_set = false;
bool g_drop_after = false;

bool Drop() {
  if (!g_as_set) return true;
  return ::setresgid(g_as, g_as, g_as) == 0 && ::setresuid(g_as, g_as, g_as) == 0;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::printf("connect failed: %s\n", std::strerror(errno));
    std::exit(2);
  }
  return fd;
}

std::string HelloFrame(const std::string& channel, uint32_t version) {
  auto fill = [&](auto m) {
    m.mutable_hello()->set_protocol_version(version);
    return Frame(m.SerializeAsString());
  };
  if (channel == "helper") return fill(pb::HelperToService());
  if (channel == "indicator") return fill(pb::IndicatorToService());
  if (channel == "control") return fill(pb::ControlRequest());
  return fill(pb::CompanionToService());
}

// Reads until the other end closes (or `limit_s` passes); answers the bytes.
std::string ReadAll(int fd, double limit_s = 30) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit_s);
  char buf[4096];
  for (;;) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "welcome N" when the bytes are one Welcome frame of any channel, else "closed after B bytes".
std::string Describe(const std::string& bytes) {
  if (bytes.size() > 4) {
    pb::ServiceToHelper m;  // field 1 is `welcome` in every daemon envelope
    if (m.ParseFromString(bytes.substr(4)) && m.has_welcome()) {
      return "welcome " + std::to_string(m.welcome().protocol_version());
    }
  }
  return "closed after " + std::to_string(bytes.size()) + " bytes";
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--as" && args.size() > 1) {
      g_as = static_cast<uid_t>(std::stoul(args[1]));
      g_as_set = true;
      args.erase(args.begin(), args.begin() + 2);
    } else if (args[0] == "--drop-after-connect") {
      g_drop_after = true;
      args.erase(args.begin());
    } else {
      return 2;
    }
  }
  if (args.size() < 2) return 2;
  const std::string& mode = args[0];
  const std::string& path = args[1];
  if (!g_drop_after && !Drop()) return 2;

  if (mode == "flood") {
    // N silent connections at once: those over the socket's cap are closed at
    // once; the others then send their Hello.
    int n = args.size() > 2 ? std::stoi(args[2]) : 8;
    std::string channel = args.size() > 3 ? args[3] : "control";
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) fds.push_back(Connect(path));
    usleep(500000);
    int answered = 0, closed = 0;
    std::vector<int> open;
    for (int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK) <= 0) {
        ++closed;
      } else {
        open.push_back(fd);
      }
    }
    for (int fd : open) WriteAll(fd, HelloFrame(channel, 1));
    for (int fd : open) {
      if (Describe(ReadAll(fd, 3)).rfind("welcome", 0) == 0) ++answered;
    }
    std::printf("answered %d closed %d\n", answered, closed);
    return 0;
  }

  int fd = Connect(path);
  if (g_drop_after && !Drop()) return 2;
  auto started = std::chrono::steady_clock::now();
  if (mode == "hello") {
    if (args.size() < 4) return 2;
    usleep(200000);  // long enough for the listener to have admitted us
    WriteAll(fd, HelloFrame(args[2], static_cast<uint32_t>(std::stoul(args[3]))));
    std::printf("%s\n", Describe(ReadAll(fd)).c_str());
  } else if (mode == "silent" || mode == "stall" || mode == "garbage" || mode == "big") {
    if (mode == "stall") WriteAll(fd, std::string("\x06\x00", 2));
    if (mode == "garbage") WriteAll(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    if (mode == "big") {
      uint32_t n = static_cast<uint32_t>(std::stoul(args.at(2)));
      std::string header(4, '\0');
      for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(n >> (8 * i));
      WriteAll(fd, header + std::string(std::min<uint32_t>(n, 1 << 20), 'x'));
    }
    std::string got = ReadAll(fd);
    std::printf("closed after %zu bytes in %.1f s\n", got.size(), Seconds(started));
  } else {
    return 2;
  }
  return 0;
}
