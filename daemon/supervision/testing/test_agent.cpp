// A small agent for the supervision's system tests. It connects to "helper.sock" through the
// agent library's client (server check included), completes the handshake and then behaves as
// the file "/var/db/trd-test-agent/mode" says (the daemon starts it without arguments):
//
//   normal    health every 500 ms; on StartVideo three video frames (keyframe first)
//   silent    no health after the handshake
//   allocate  health as normal, and takes 1.25 GiB of memory a little at a time
//   crash     exits 3 at once, without connecting
//   linger    as normal, but stays after the daemon closed the connection
//   noframes  as normal, but sends no video frames
//   grants    as normal, with health reporting a grant turned on that needs a new process
//   stop      as normal, and once after its first health its desktop, then the local user's
//             Stop Sharing
//
// Before it connects it writes what it was started with to "/var/db/trd-test-agent/<pid>":
// its environment, working directory and open descriptors. It exits 0 when the daemon closes
// the connection.
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "agent/shared/unix_socket.h"

namespace {

namespace pb = ::tovanremotedesktop::ipc::v1;
using trd::agent::shared::UnixSocket;
constexpr const char* kFolder = "/var/db/trd-test-agent";

extern "C" char** environ;

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

void Report() {
  std::ofstream out(std::string(kFolder) + "/" + std::to_string(::getpid()));
  for (char** e = environ; *e; ++e) out << "env " << *e << "\n";
  char cwd[4096];
  out << "cwd " << (::getcwd(cwd, sizeof cwd) ? cwd : "?") << "\n";
  out << "uid " << ::geteuid() << "\n";
  DIR* d = ::opendir("/proc/self/fd");
  std::vector<int> fds;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  int own = d ? ::dirfd(d) : -1;
  for (int fd : fds) {
    if (fd == own) continue;
    char target[4096];
    ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    out << "fd " << fd << " " << (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?")
        << "\n";
  }
  if (d) ::closedir(d);
}

std::mutex g_write;
bool Send(UnixSocket& socket, const pb::HelperToService& m) {
  std::string body = m.SerializeAsString();
  std::string frame(4, '\0');
  uint32_t n = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(n >> (8 * i));
  frame += body;
  std::lock_guard lock(g_write);
  try {
    socket.write({reinterpret_cast<const uint8_t*>(frame.data()), frame.size()});
    return true;
  } catch (...) {
    return false;
  }
}

bool ReadExact(UnixSocket& socket, uint8_t* p, size_t n) {
  while (n > 0) {
    size_t got = socket.read({p, n});
    if (got == 0) return false;
    p += got;
    n -= got;
  }
  return true;
}

std::optional<pb::ServiceToHelper> Receive(UnixSocket& socket) {
  uint8_t header[4];
  if (!ReadExact(socket, header, 4)) return std::nullopt;
  uint32_t n =
      header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (n == 0 || n > 65536) return std::nullopt;
  std::vector<uint8_t> body(n);
  if (!ReadExact(socket, body.data(), n)) return std::nullopt;
  pb::ServiceToHelper m;
  if (!m.ParseFromArray(body.data(), static_cast<int>(n))) return std::nullopt;
  return m;
}

pb::HelperToService Frame(bool key, uint64_t time_us) {
  pb::HelperToService m;
  auto* f = m.mutable_video_frame();
  f->set_capture_time_us(time_us);
  f->set_keyframe(key);
  // One Annex B unit: an IDR slice (5) or a non-IDR slice (1).
  std::string unit =
      key ? std::string("\x00\x00\x00\x01\x65\x88", 6) : std::string("\x00\x00\x00\x01\x41\x9a", 6);
  f->set_access_unit(unit);
  return m;
}

}  // namespace

int main() {
  std::string mode = Read(std::string(kFolder) + "/mode");
  Report();
  if (mode == "crash") return 3;
  std::shared_ptr<UnixSocket> socket;
  try {
    socket = UnixSocket::connect(UnixSocket::helperPath, std::chrono::seconds(5));
    trd::agent::shared::ServerPeerCheck::check(*socket, 0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "test agent: no connection: %s\n", e.what());
    return 4;
  }
  pb::HelperToService hello;
  hello.mutable_hello()->set_protocol_version(1);
  if (!Send(*socket, hello)) return 1;
  auto welcome = Receive(*socket);
  if (!welcome) return 1;
  std::fprintf(stderr, "test agent %d: accepted, mode %s\n", ::getpid(), mode.c_str());

  std::thread beat([socket, mode] {
    if (mode == "silent") return;
    std::vector<char*> blocks;
    for (int i = 0;; ++i) {
      pb::HelperToService health;
      health.mutable_health();
      if (mode == "grants")
        health.mutable_health()->add_faults(pb::HELPER_FAULT_GRANTS_NEED_RESTART);
      if (!Send(*socket, health)) return;
      if (mode == "stop" && i == 0) {
        pb::HelperToService desktop;
        desktop.mutable_desktop_changed()->set_desktop(pb::INPUT_DESKTOP_DEFAULT);
        desktop.mutable_desktop_changed()->set_sequence(1);
        if (!Send(*socket, desktop)) return;
        pb::HelperToService stopped;
        stopped.mutable_user_stopped_sharing();
        if (!Send(*socket, stopped)) return;
      }
      if (mode == "allocate" && blocks.size() < 320) {
        for (int k = 0; k < 8; ++k) {
          char* b = static_cast<char*>(std::malloc(4 << 20));
          std::memset(b, 1, 4 << 20);
          blocks.push_back(b);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(mode == "allocate" ? 100 : 500));
    }
  });
  beat.detach();
  uint64_t t = 1000;
  while (auto m = Receive(*socket)) {
    if (m->has_start_video() && mode != "noframes") {
      for (int i = 0; i < 3; ++i) Send(*socket, Frame(i == 0, t += 33'000));
    }
  }
  std::fprintf(stderr, "test agent %d: the daemon closed the connection\n", ::getpid());
  std::fflush(nullptr);
  if (mode == "linger") {
    for (;;) ::pause();
  }
  _exit(0);
}
