// Test code only: the world of the viewer session's end-to-end runs, shared by the system test
// and the benchmark: the installed test host (the daemon's own composition with a test
// signalling part), the real agent on an Xvfb display through the service-manager stand-ins,
// headless Chromium as the viewer, an X client that records the input the agent injects and
// another that draws a counter on the screen. Runs as root in a private mount namespace; the
// program moves itself to a private network with only loopback before any thread starts.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "daemon/sessions/test_viewer_driver.h"
#include "platform/input/testing/x_event_recorder.h"
#include "platform/screen/testing/xvfb.h"
#include "tools/harness/counter_band.h"

namespace trd::system_test {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using platform::input::testing::RecordedEvent;
using Type = RecordedEvent::Type;

constexpr const char* kContents =
    "/Library/Application Support/Quenlark/Tovan Remote Desktop/Tovan Remote Desktop.app/Contents";
constexpr const char* kGrants = "/Library/Application Support/Tovan Platform/Grants";
constexpr const char* kState = "/run/com.qk.vrx.remote-desktop";
constexpr const char* kDb = "/var/db/com.qk.vrx.remote-desktop";
constexpr const char* kLog = "/var/log/com.qk.vrx.remote-desktop.daemon.log";
constexpr const char* kSignaling = "/var/db/trd-test-signaling.sock";
constexpr uint32_t kUserA = 65534;  // nobody
constexpr uint32_t kUserB = 1;      // daemon
constexpr int32_t kSessionA = 901;
constexpr int32_t kSessionB = 902;

inline std::string g_host, g_agent, g_launchd, g_network_note;

// The programs a run installs, from its first three arguments: the test host, the agent and
// trd-launchd. False (with the usage written) when they aren't given.
inline bool TakePrograms(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <test host> <agent> <trd-launchd> [...]\n", argv[0]);
    return false;
  }
  g_host = argv[1];
  g_agent = argv[2];
  g_launchd = argv[3];
  return true;
}

// The process leaves the host's network before any thread starts; everything it starts
// (the daemon, its agent, the browser) shares the private one.
[[gnu::constructor]] static void EnterNetwork() {
  std::string error;
  if (::geteuid() == 0 && !daemon::sessions::testing::EnterPrivateNetwork(&error)) {
    g_network_note = error;
  }
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, mode);
}

inline std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

inline int64_t Int(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<int64_t>() : -1;
}

inline std::string AccountOf(uint32_t uid) {
  char text[40];
  std::snprintf(text, sizeof text, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA%08X", uid);
  return text;
}

// Seconds of CPU a process has used, from its /proc entry.
inline double CpuSeconds(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The console: nobody signed in (the login window), or a user signed in at the session.
inline void SignIn(std::optional<std::pair<uint32_t, int32_t>> user, const std::string& display) {
  const std::string record = std::string(kState) + "/console-user";
  if (!user) {
    // The login window has the console, as the system names it.
    WriteFile(record + ".part", "Name=loginwindow\nUID=0\n", fs::perms(0644));
    fs::rename(record + ".part", record);
    return;
  }
  const auto [uid, asid] = *user;
  std::ostringstream r;
  r << "Name=user" << uid << "\nUID=" << uid << "\nSession=" << asid << "\nSessionInfo=" << uid
    << " " << asid << " 1\n";
  const std::string sessions = std::string(kState) + "/audit-sessions";
  fs::create_directories(sessions);
  fs::permissions(sessions, fs::perms(0700));
  WriteFile(sessions + "/session-" + std::to_string(asid),
            "uid=" + std::to_string(uid) + "\ndisplay=" + display + "\n", fs::perms(0600));
  WriteFile(record + ".part", r.str(), fs::perms(0644));
  fs::rename(record + ".part", record);
}

// JSON lines kept in arrival order, waited for by a match.
class Events {
 public:
  void Add(json::object e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  // The first event from `from` on that matches; its index is kept in `at`.
  std::optional<json::object> Wait(const std::function<bool(const json::object&)>& match,
                                   std::chrono::milliseconds limit = base::testing::kGenerous,
                                   size_t from = 0, size_t* at = nullptr) {
    std::unique_lock lock(mutex_);
    std::optional<json::object> found;
    changed_.wait_for(lock, limit, [&] {
      for (size_t i = from; i < events_.size(); ++i) {
        if (match(events_[i])) {
          found = events_[i];
          if (at != nullptr) *at = i;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Count(const std::function<bool(const json::object&)>& match, size_t from = 0) {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (size_t i = from; i < events_.size(); ++i) n += match(events_[i]);
    return n;
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }
  std::vector<json::object> All() {
    std::lock_guard lock(mutex_);
    return {events_.begin(), events_.end()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<json::object> events_;
};

inline auto Ev(std::string name, std::string session = "") {
  return [name, session](const json::object& e) {
    return Str(e, "ev") == name && (session.empty() || Str(e, "sessionId") == session);
  };
}

// Starts the installed daemon program as the service manager starts it, with its standard error
// appended to the daemon's log and `extra` added to its small environment; killed when the test
// process dies.
inline pid_t StartInstalledDaemon(const std::string& extra = {}) {
  std::ofstream(kLog, std::ios::app);
  // Made before the fork: the world's threads run, so the child keeps to system calls.
  const std::string program = std::string(kContents) + "/MacOS/TovanRemoteDesktop";
  char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
  char* envp[] = {path, extra.empty() ? nullptr : const_cast<char*>(extra.c_str()), nullptr};
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int log = ::open(kLog, O_WRONLY | O_APPEND | O_CLOEXEC);
    ::dup2(log, 2);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  return pid;
}

// SIGTERM to a daemon StartInstalledDaemon started, and its exit code (128 + the signal when a
// signal ended it); -1 when none runs. The pid is cleared.
inline int StopInstalledDaemon(pid_t* pid) {
  if (*pid <= 0) return -1;
  ::kill(*pid, SIGTERM);
  int status = 0;
  ::waitpid(*pid, &status, 0);
  *pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The installed test host: the daemon program with the test signalling part.
class TestHost {
 public:
  ~TestHost() { Kill(); }

  void Start() {
    fs::remove(kSignaling);
    pid_ = StartInstalledDaemon(std::string("TRD_TEST_SIGNALING=") + kSignaling);
    Attach();
  }

  // Connects to the test signalling of the installed daemon, whoever started it (the service
  // manager's job runs it with the socket's default path, which is this one).
  void Attach() {
    ASSERT_TRUE(WaitUntil([] { return fs::exists(kSignaling); })) << ReadFile(kLog);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kSignaling, sizeof address.sun_path - 1);
    ASSERT_TRUE(WaitUntil([&] {
      return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }));
    reader_ = std::thread([this] { Read(); });
  }

  void Send(const json::object& request) {
    const std::string line = json::serialize(request) + "\n";
    std::lock_guard lock(write_mutex_);
    size_t written = 0;
    while (written < line.size()) {
      const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
      if (n <= 0) return;
      written += static_cast<size_t>(n);
    }
  }

  // SIGTERM, and the daemon's exit code.
  int Stop() {
    const int code = StopInstalledDaemon(&pid_);
    Close();
    return code;
  }

  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    Close();
  }

  pid_t Pid() const { return pid_; }
  // Events are also handed to this as they come; once it returns, an earlier one isn't called.
  void OnEvent(std::function<void(const json::object&)> handler) {
    std::lock_guard lock(handler_mutex_);
    on_event_ = std::move(handler);
  }
  Events events;

 private:
  void Close() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void Read() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<size_t>(n));
      size_t newline;
      while ((newline = buffer.find('\n')) != std::string::npos) {
        boost::system::error_code ec;
        json::value v = json::parse(std::string_view(buffer).substr(0, newline), ec);
        buffer.erase(0, newline + 1);
        if (ec || !v.is_object()) continue;
        {
          std::lock_guard lock(handler_mutex_);
          if (on_event_) on_event_(v.as_object());
        }
        events.Add(std::move(v.as_object()));
      }
    }
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex write_mutex_;
  std::mutex handler_mutex_;
  std::function<void(const json::object&)> on_event_;
  std::thread reader_;
};

// The daemon's log: lines matching a pattern, counted from a mark.
struct DaemonLog {
  static std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(kLog));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  static size_t Count(const std::string& pattern, size_t from = 0) {
    const std::regex re(pattern);
    const auto lines = Lines();
    size_t n = 0;
    for (size_t i = from; i < lines.size(); ++i) n += std::regex_search(lines[i], re);
    return n;
  }
  static bool WaitFor(const std::string& pattern, size_t count = 1, size_t from = 0) {
    return WaitUntil([&] { return Count(pattern, from) >= count; }, base::testing::kGenerous, 20ms);
  }
  static size_t Mark() { return Lines().size(); }
};

// The audit records kept, in their order.
inline std::vector<json::object> AuditRecords(const std::string& type) {
  std::vector<std::pair<std::string, json::object>> records;
  const std::string folder = std::string(kDb) + "/audit";
  if (!fs::exists(folder)) return {};
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".json") continue;
    boost::system::error_code ec;
    json::value v = json::parse(ReadFile(entry.path()), ec);
    if (!ec && v.is_object() && Str(v.as_object(), "type") == type) {
      records.emplace_back(entry.path().filename(), v.as_object());
    }
  }
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::object> out;
  for (auto& [name, record] : records) out.push_back(std::move(record));
  return out;
}

// The audit records of one type and session, in their order.
inline std::vector<json::object> AuditRecordsOf(const std::string& type,
                                                const std::string& session_id) {
  std::vector<json::object> out;
  for (auto& r : AuditRecords(type)) {
    if (Str(r, "sessionId") == session_id) out.push_back(std::move(r));
  }
  return out;
}

// A counter drawn at the top of the screen as the test viewer page reads it: 16 cells, white
// for a set bit, with the inverted cell below as a check, so it survives lossy video. It counts
// up once a period while it runs; the wall-clock time at which the server had drawn each value
// is kept (the last 65536 values). In Gray code (`gray`) one step changes one cell, so a picture
// caught halfway through a change reads as the value before or after it, never as another.
class ScreenCounter {
 public:
  ScreenCounter(const std::string& display, int width,
                std::chrono::microseconds period = std::chrono::milliseconds(100),
                bool gray = false)
      : painter_(display), period_(period), gray_(gray) {
    const int cell = width / 16 / 2;
    for (int b = 0; b < 16; ++b) {
      top_[b] = painter_.FillRect(b * cell, 0, cell, cell, 0x000000);
      bottom_[b] = painter_.FillRect(b * cell, cell, cell, cell, 0xFFFFFF);
    }
    painter_.Sync();
    thread_ = std::thread([this] { Run(); });
  }
  ~ScreenCounter() {
    stop_ = true;
    thread_.join();
  }
  uint32_t Value() const { return value_.load(); }
  // When the server had drawn `value` (milliseconds since the epoch), or none.
  std::optional<double> DrawnAt(uint32_t value) {
    std::lock_guard lock(mutex_);
    const auto found = drawn_.find(value);
    if (found == drawn_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void Run() {
    uint32_t shown = 0xFFFFFFFF;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      const uint32_t v = value_.load();
      const uint32_t code = CounterCode(v, gray_);
      // Only the cells whose bit changed are drawn again. Tested as a bit of `changed`: GCC 12
      // (-O1 and up) compiled the comparison of the old bit with the new one as a test of the
      // old bit alone, so a cell going from 0 to 1 was drawn only with the next value, and
      // every value that set a bit was shown one period late or not at all.
      const uint32_t changed = shown ^ code;
      for (int b = 0; b < 16; ++b) {
        const bool bit = ((code >> b) & 1) != 0;
        if (shown != 0xFFFFFFFF && ((changed >> b) & 1) == 0) continue;
        painter_.Recolor(top_[b], bit ? 0xFFFFFF : 0x000000, /*sync=*/false);
        painter_.Recolor(bottom_[b], bit ? 0x000000 : 0xFFFFFF, /*sync=*/false);
      }
      // One batch for the whole value: a capturer that grabs as soon as it hears of the first
      // change would otherwise find the cell's top changed and its bottom not yet, a band that
      // can't be read, and would show the value only with its next picture.
      painter_.Sync();
      {
        std::lock_guard lock(mutex_);
        drawn_[v] = std::chrono::duration<double, std::milli>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
      }
      shown = code;
      next += period_;
      // In steps, so that a long period (a counter that stays still) doesn't hold up its end.
      while (!stop_ && std::chrono::steady_clock::now() < next) {
        std::this_thread::sleep_until(
            std::min(next, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
      }
      value_ = (v + 1) & 0xFFFF;
    }
  }
  platform::screen::testing::XPainter painter_;
  std::chrono::microseconds period_;
  bool gray_;
  uint32_t top_[16] = {}, bottom_[16] = {};
  std::atomic<uint32_t> value_{1};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::map<uint32_t, double> drawn_;
  std::thread thread_;
};

// A block that moves across the screen every frame (30 times a second), so every picture
// differs.
class MovingBlock {
 public:
  // Moved every `period`, its path starting `top` of the way down the screen.
  MovingBlock(const std::string& display, int width, int height,
              std::chrono::microseconds period = std::chrono::microseconds(33333), double top = 0.2)
      : painter_(display) {
    const int w = width / 4, h = height / 4, y0 = static_cast<int>(height * top);
    block_ = painter_.FillRect(0, y0, w, h, 0x3070C0);
    thread_ = std::thread([this, width, height, w, h, y0, period] {
      int x = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        x = (x + width / 80) % (width - w);
        painter_.Move(block_, x, y0 + (x / 8) % std::max(1, height - h - y0));
        painter_.Sync();
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~MovingBlock() {
    stop_ = true;
    thread_.join();
  }

 private:
  platform::screen::testing::XPainter painter_;
  uint32_t block_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// One browser for the whole run; each session gets a fresh connection of the page.
class Viewer {
 public:
  bool Start(std::string* why) { return driver_.Start(why); }
  daemon::sessions::testing::TestViewerDriver& Driver() { return driver_; }
  void Stop() { driver_.Stop(); }

 private:
  daemon::sessions::testing::TestViewerDriver driver_;
};

// Everything the cases share: the display, its recorder and counter, the installed programs,
// the browser, and the running test host.
struct World {
  std::unique_ptr<platform::screen::testing::XvfbServer> xvfb;
  std::unique_ptr<platform::input::testing::XEventRecorder> recorder;
  std::unique_ptr<ScreenCounter> counter;
  std::unique_ptr<Viewer> viewer;
  std::unique_ptr<TestHost> host;
  pid_t launchd = -1;
  std::string skip;
  int sessions = 0;

  // What every suite needs first: root and the private network; false (with `skip` set)
  // without them.
  bool CanRun() {
    if (::geteuid() != 0) {
      skip = "needs root";
      return false;
    }
    if (!g_network_note.empty()) {
      skip = "no private network: " + g_network_note;
      return false;
    }
    return true;
  }
  // Under the sanitizers a report in the daemon's or the agent's log fails the case too.
  static void ExpectNoSanitizerReports() {
    EXPECT_EQ(DaemonLog::Count("Sanitizer|runtime error:"), 0u) << ReadFile(kLog);
    EXPECT_EQ(ReadFile(std::string(kDb) + "/logs/helper.log").find("Sanitizer"), std::string::npos);
  }

  void Install() {
    const std::string macos = std::string(kContents) + "/MacOS";
    const std::string helper =
        std::string(kContents) + "/Helpers/Tovan Remote Desktop.app/Contents/MacOS";
    fs::create_directories(macos);
    fs::create_directories(helper);
    fs::copy_file(g_host, macos + "/TovanRemoteDesktop", fs::copy_options::overwrite_existing);
    fs::copy_file(g_agent, helper + "/TovanRemoteDesktopHelper",
                  fs::copy_options::overwrite_existing);
    fs::create_directories(kGrants);
    for (const char* grant : {"screen-recording", "accessibility", "remote-desktop"}) {
      WriteFile(std::string(kGrants) + "/" + grant, "allowed\n", fs::perms(0644));
    }
    for (const char* dir : {"/Library", "/Library/Application Support"}) {
      fs::permissions(dir, fs::perms(0755));
    }
    fs::create_directories(kState);
  }
  std::string HelperPath() const {
    return std::string(kContents) +
           "/Helpers/Tovan Remote Desktop.app/Contents/MacOS/TovanRemoteDesktopHelper";
  }
  // trd-launchd on the display with a throttle of 1 s, its log in /var/log/trd-launchd.log:
  // with `jobs` running every job from the installed job files, otherwise the login window's
  // agent alone.
  void StartLaunchd(bool jobs = false) {
    // Made before the fork: the world's threads run, so the child keeps to system calls.
    std::vector<std::string> args{g_launchd};
    if (jobs) {
      args.push_back("--jobs");
    } else {
      args.insert(args.end(), {"--helper", HelperPath()});
    }
    args.insert(args.end(), {"--display", xvfb->display(), "--throttle", "1"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    launchd = ::fork();
    if (launchd == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const int log =
          ::open("/var/log/trd-launchd.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(log, 2);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 1);
      ::execv(g_launchd.c_str(), argv.data());
      ::_exit(127);
    }
  }
  void StopLaunchd() {
    if (launchd > 0) {
      ::kill(launchd, SIGTERM);
      ::waitpid(launchd, nullptr, 0);
      launchd = -1;
    }
  }
};
inline World* g_world = nullptr;

// One session of the page with the daemon: the request, the offer and answer, the candidates
// both ways (each side's held until the other has the description they belong to).
class Session {
 public:
  Session(World& world, std::vector<std::string> operations)
      : world_(world),
        host_(*world.host),
        driver_(world.viewer->Driver()),
        id_("session-" + std::to_string(++world.sessions)),
        operations_(std::move(operations)) {}
  ~Session() {
    host_.OnEvent(nullptr);
    driver_.OnEvent(nullptr);
  }

  const std::string& Id() const { return id_; }

  // Sends the request; true when the daemon answered ready (else the declined event is kept).
  bool Request() {
    mark_ = host_.events.Size();
    log_mark_ = DaemonLog::Mark();
    driver_.Request({{"op", "reset"}});
    host_.OnEvent([this](const json::object& e) { FromHost(e); });
    driver_.OnEvent([this](const json::object& e) { FromPage(e); });
    json::array ops;
    for (const auto& op : operations_) ops.emplace_back(op);
    host_.Send({{"op", "request"},
                {"sessionId", id_},
                {"viewerId", "viewer-" + id_},
                {"name", "Ada Lovelace"},
                {"operations", ops}});
    auto answered = host_.events.Wait(
        [this](const json::object& e) {
          return Str(e, "sessionId") == id_ &&
                 (Str(e, "ev") == "ready" || Str(e, "ev") == "declined");
        },
        base::testing::kGenerous, mark_);
    if (!answered) return false;
    declined_ = *answered;
    return Str(*answered, "ev") == "ready";
  }
  const json::object& Declined() const { return declined_; }

  // Request, offer, answer, candidates, until the page's control channel has "hello".
  void Connect() {
    ASSERT_TRUE(Request()) << json::serialize(declined_) << Tail();
    auto offer = host_.events.Wait(Ev("offer", id_), base::testing::kGenerous, mark_);
    ASSERT_TRUE(offer) << Tail();
    const json::value answer = driver_.Request({{"op", "offer"}, {"sdp", Str(*offer, "sdp")}});
    {
      std::lock_guard lock(mutex_);
      page_has_offer_ = true;
    }
    host_.Send({{"op", "answer"}, {"sdp", answer.as_string()}});
    std::vector<json::object> to_page, to_host;
    {
      std::lock_guard lock(mutex_);
      answer_sent_ = true;
      to_page.swap(held_for_page_);
      to_host.swap(held_for_host_);
    }
    for (const auto& c : to_page) ToPage(c);
    for (const auto& c : to_host) ToHost(c);
    ASSERT_TRUE(DaemonLog::WaitFor("\\[402\\] The viewer is connected\\.", 1, log_mark_)) << Tail();
    ASSERT_TRUE(Message("control", "\"hello\"")) << Tail();
  }

  // The page's messages on a channel whose text holds `part`.
  std::optional<json::object> Message(const std::string& label, const std::string& part,
                                      std::chrono::milliseconds limit = base::testing::kGenerous) {
    return driver_.WaitEvent(
        [&](const json::object& e) {
          return Str(e, "ev") == "message" && Str(e, "label") == label &&
                 Str(e, "head").find(part) != std::string::npos;
        },
        limit);
  }

  void Send(const std::string& label, const json::object& message) {
    const json::value sent =
        driver_.Request({{"op", "send"}, {"label", label}, {"text", json::serialize(message)}});
    ASSERT_TRUE(sent.as_object().at("ok").as_bool()) << json::serialize(sent);
  }

  // The frames the page decoded from now on, waited for until `done` says enough.
  std::vector<json::object> Frames(
      const std::function<bool(const std::vector<json::object>&)>& done) {
    std::vector<json::object> frames;
    WaitUntil(
        [&] {
          const json::value taken = driver_.Request({{"op", "frames"}});
          for (const auto& f : taken.as_array()) frames.push_back(f.as_object());
          return done(frames);
        },
        base::testing::kGenerous, 100ms);
    return frames;
  }

  // Waits for the session's one end; checks it was ended exactly once, with `reason` and a
  // detail that `detail` matches (none when empty). A session that connected was audited, and
  // its end with it.
  void ExpectEnded(const std::string& reason, const std::string& detail = "",
                   bool connected = true) {
    ASSERT_TRUE(host_.events.Wait(Ev("gone"), base::testing::kGenerous, mark_)) << Tail();
    const std::string line = detail.empty()
                                 ? "The session ended: " + reason + "\\."
                                 : "The session ended: " + reason + " \\((" + detail + ")\\)\\.";
    EXPECT_EQ(DaemonLog::Count("\\[402\\] " + line, log_mark_), 1u) << Tail();
    EXPECT_EQ(DaemonLog::Count("\\[402\\] The session ended: ", log_mark_), 1u) << Tail();
    // The session lets the machine go ("gone") before it tells its end ("ended").
    const auto ended = host_.events.Wait(Ev("ended", id_), base::testing::kGenerous, mark_);
    ASSERT_TRUE(ended) << Tail();
    EXPECT_EQ(Str(*ended, "reason"), reason);
    EXPECT_EQ(host_.events.Count(Ev("ended", id_), mark_), 1u);
    EXPECT_EQ(host_.events.Count(Ev("gone"), mark_), 1u);
    std::string lower = reason;
    lower[0] = static_cast<char>(std::tolower(lower[0]));
    // The trail writes on its own queue, after the session has told its end: a connected
    // session's record is waited for.
    std::vector<json::object> ends;
    const auto read_ends = [&] {
      ends = AuditRecordsOf("sessionEnded", id_);
      return !ends.empty();
    };
    if (connected) {
      EXPECT_TRUE(WaitUntil(read_ends, base::testing::kGenerous, 20ms)) << Tail();
    } else {
      read_ends();
    }
    EXPECT_EQ(ends.size(), connected ? 1u : 0u);
    for (const auto& r : ends) EXPECT_EQ(Str(r, "reason"), lower);
  }

  std::string Tail() const {
    const auto lines = DaemonLog::Lines();
    std::string out = "\n--- test signalling faults:\n";
    for (const auto& e : host_.events.All()) {
      if (Str(e, "ev") == "fault") out += json::serialize(e) + "\n";
    }
    out += "--- daemon log:\n";
    for (size_t i = lines.size() > 160 ? lines.size() - 160 : 0; i < lines.size(); ++i) {
      out += lines[i] + "\n";
    }
    const std::string helper = ReadFile(std::string(kDb) + "/logs/helper.log");
    return out + "--- helper log:\n" +
           helper.substr(helper.size() > 6000 ? helper.size() - 6000 : 0);
  }

  size_t LogMark() const { return log_mark_; }
  size_t EventMark() const { return mark_; }

 private:
  void FromHost(const json::object& e) {
    if (Str(e, "ev") != "candidate" || Str(e, "sessionId") != id_) return;
    {
      std::lock_guard lock(mutex_);
      if (!page_has_offer_) {
        held_for_page_.push_back(e);
        return;
      }
    }
    ToPage(e);
  }
  void FromPage(const json::object& e) {
    if (Str(e, "ev") != "candidate") return;
    {
      std::lock_guard lock(mutex_);
      if (!answer_sent_) {
        held_for_host_.push_back(e);
        return;
      }
    }
    ToHost(e);
  }
  void ToPage(const json::object& c) {
    json::object r{{"op", "candidate"}, {"candidate", Str(c, "candidate")}};
    if (c.contains("mid")) r["mid"] = c.at("mid");
    try {
      driver_.Request(r);
    } catch (const std::exception&) {
      // A candidate the page refuses changes nothing the test looks at.
    }
  }
  void ToHost(const json::object& c) {
    json::object r{{"op", "candidate"}, {"candidate", Str(c, "candidate")}};
    if (c.contains("mid") && c.at("mid").is_string()) r["mid"] = c.at("mid");
    host_.Send(r);
  }

  World& world_;
  TestHost& host_;
  daemon::sessions::testing::TestViewerDriver& driver_;
  std::string id_;
  std::vector<std::string> operations_;
  size_t mark_ = 0;
  size_t log_mark_ = 0;
  json::object declined_;
  std::mutex mutex_;
  bool page_has_offer_ = false;
  bool answer_sent_ = false;
  std::vector<json::object> held_for_page_, held_for_host_;
};

}  // namespace trd::system_test
