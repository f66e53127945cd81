// A companion app for the tests: a real client of "companion.sock" that the tests sign, run as
// the users they choose and drive through its standard input, one command a line:
//
//   connect [HELLO_VERSION]   connects to the socket given as the only argument and says Hello
//   stop | close | reopen | update
//   grant N                   a grants request for grant N
//   big N                     a frame announcing N bytes
//   dumpable                  makes itself dumpable again, open to its user's other processes
//
// Like the companion app, it makes itself non-dumpable before anything else, so that no other
// process of its user can write its memory or take its descriptors.
//
// It prints one line for each thing that happens, flushed at once: "welcome N", "status ...",
// "dumpable", "closed" when the daemon ends the connection (then it exits 0), "refused" when it
// connected but the connection ended before a single byte came. It exits 0 at the end of its
// input too.
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Ipc/local_ipc.pb.h"
#include "daemon/ipc/testing/peer_process.h"
#include "daemon/ipc/testing/run_async.h"

namespace pb = ::tovanremotedesktop::ipc::v1;
using trd::daemon::ipc::testing::Frame;
using trd::daemon::ipc::testing::WriteAll;

namespace {

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Describe(const pb::CompanionStatus& s) {
  const pb::IndicatorStatus& i = s.indicator();
  std::string line = "status version=" + s.agent_version() +
                     " enrollment=" + std::to_string(s.enrollment()) + " device=" + s.device_id() +
                     " sessions=" + std::to_string(i.sessions_size()) +
                     " blocked=" + (i.has_new_sessions_blocked_until() ? "1" : "0") +
                     " close=" + std::to_string(i.close_block()) + " addresses=";
  for (int k = 0; k < i.sessions_size(); ++k) {
    line += (k ? "," : "") + i.sessions(k).viewer_address();
  }
  line += " missing=";
  for (int k = 0; k < i.helper_grants().missing_size(); ++k) {
    line += (k ? "," : "") + std::to_string(i.helper_grants().missing(k));
  }
  return line;
}

// Frames read so far from the daemon; prints each whole one.
struct Reader {
  std::string buffer;
  size_t bytes = 0;
  bool Feed(const char* data, size_t n) {
    bytes += n;
    buffer.append(data, n);
    while (buffer.size() >= 4) {
      uint32_t length = 0;
      for (int i = 0; i < 4; ++i)
        length |= static_cast<uint32_t>(static_cast<uint8_t>(buffer[i])) << (8 * i);
      if (buffer.size() < 4 + length) break;
      pb::ServiceToCompanion m;
      if (!m.ParseFromString(buffer.substr(4, length))) return false;
      buffer.erase(0, 4 + length);
      if (m.has_welcome()) Say("welcome " + std::to_string(m.welcome().protocol_version()));
      if (m.has_status()) Say(Describe(m.status()));
    }
    return true;
  }
};

bool Command(int fd, const std::string& line) {
  pb::CompanionToService m;
  if (line == "stop") {
    m.mutable_stop();
  } else if (line == "close") {
    m.mutable_close();
  } else if (line == "reopen") {
    m.mutable_reopen();
  } else if (line == "update") {
    m.mutable_update_check();
  } else if (line.rfind("grant ", 0) == 0) {
    m.mutable_grants_request()->set_grant(static_cast<pb::HelperGrant>(std::stoi(line.substr(6))));
  } else if (line.rfind("big ", 0) == 0) {
    uint32_t n = static_cast<uint32_t>(std::stoul(line.substr(4)));
    std::string header(4, '\0');
    for (int i = 0; i < 4; ++i) header[i] = static_cast<char>(n >> (8 * i));
    WriteAll(fd, header);
    return true;
  } else {
    return false;
  }
  WriteAll(fd, Frame(m.SerializeAsString()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (::prctl(PR_SET_DUMPABLE, 0) != 0) return 5;
  int fd = -1;
  Reader reader;
  std::string input;
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {fd, POLLIN, 0}};
    if (::poll(fds, fd >= 0 ? 2 : 1, -1) < 0) return 3;
    if (fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char data[65536];
      ssize_t n = ::read(fd, data, sizeof data);
      if (n <= 0) {
        Say(reader.bytes == 0 ? "refused" : "closed");
        return 0;
      }
      if (!reader.Feed(data, static_cast<size_t>(n))) return 4;
    }
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char data[256];
      ssize_t n = ::read(0, data, sizeof data);
      if (n <= 0) return 0;
      input.append(data, static_cast<size_t>(n));
      size_t end;
      while ((end = input.find('\n')) != std::string::npos) {
        std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line == "dumpable") {
          if (::prctl(PR_SET_DUMPABLE, 1) != 0) return 5;
          Say("dumpable");
        } else if (line.rfind("connect", 0) == 0 && fd < 0) {
          fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_un addr{};
          addr.sun_family = AF_UNIX;
          std::strncpy(addr.sun_path, argv[1], sizeof addr.sun_path - 1);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            Say(std::string("connect failed: ") + std::strerror(errno));
            return 0;
          }
          pb::CompanionToService hello;
          uint32_t version =
              line.size() > 8 ? static_cast<uint32_t>(std::stoul(line.substr(8))) : 2;
          hello.mutable_hello()->set_protocol_version(version);
          WriteAll(fd, Frame(hello.SerializeAsString()));
        } else if (fd < 0 || !Command(fd, line)) {
          Say("unknown " + line);
        }
      }
    }
  }
}
