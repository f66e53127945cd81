// The viewer session with every real part: the test host (the daemon's own composition with a
// test signalling part in the place of the relay) installed in the bundle layout, the real
// agent on Xvfb launched through the service-manager stand-ins, headless Chromium as the
// viewer, an X client that records the input the agent injects and another that draws a
// counter on the screen. Runs as root in a private mount namespace and a private network with
// only loopback (viewer_session.sh); the cases run in order over one display.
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

namespace trd::system_test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using base::testing::WaitUntil;
using platform::input::testing::RecordedEvent;
using Type = RecordedEvent::Type;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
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

std::string g_host, g_agent, g_launchd, g_network_note;

// The process leaves the host's network before any thread starts; everything it starts
// (the daemon, its agent, the browser) shares the private one.
[[gnu::constructor]] void EnterNetwork() {
  std::string error;
  if (::geteuid() == 0 && !daemon::sessions::testing::EnterPrivateNetwork(&error)) {
    g_network_note = error;
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text, fs::perms mode) {
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, mode);
}

std::string Str(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

int64_t Int(const json::object& o, const char* key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_number() ? v->to_number<int64_t>() : -1;
}

std::string AccountOf(uint32_t uid) {
  char text[40];
  std::snprintf(text, sizeof text, "FFFFEEEE-DDDD-CCCC-BBBB-AAAA%08X", uid);
  return text;
}

// The console: nobody signed in (the login window), or a user signed in at the session.
void SignIn(std::optional<std::pair<uint32_t, int32_t>> user, const std::string& display) {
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

auto Ev(std::string name, std::string session = "") {
  return [name, session](const json::object& e) {
    return Str(e, "ev") == name && (session.empty() || Str(e, "sessionId") == session);
  };
}

// The installed test host: the daemon program with the test signalling part.
class TestHost {
 public:
  ~TestHost() { Kill(); }

  void Start() {
    fs::remove(kSignaling);
    std::ofstream(kLog, std::ios::app);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int log = ::open(kLog, O_WRONLY | O_APPEND | O_CLOEXEC);
      ::dup2(log, 2);
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 0);
      ::dup2(null, 1);
      const std::string program = std::string(kContents) + "/MacOS/TovanRemoteDesktop";
      const std::string socket = std::string("TRD_TEST_SIGNALING=") + kSignaling;
      char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
      char* envp[] = {path, const_cast<char*>(socket.c_str()), nullptr};
      char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
      ::execve(program.c_str(), argv, envp);
      ::_exit(127);
    }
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
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    Close();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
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
std::vector<json::object> AuditRecords(const std::string& type) {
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

// A counter drawn at the top of the screen as the test viewer page reads it: 16 cells, white
// for a set bit, with the inverted cell below as a check. It counts up while it runs.
class ScreenCounter {
 public:
  explicit ScreenCounter(const std::string& display) : painter_(display) {
    const int cell = kWidth / 16 / 2;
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

 private:
  void Run() {
    uint32_t shown = 0xFFFFFFFF;
    while (!stop_) {
      const uint32_t v = value_.load();
      for (int b = 0; b < 16; ++b) {
        const bool bit = ((v >> b) & 1) != 0;
        if (shown != 0xFFFFFFFF && (((shown >> b) & 1) != 0) == bit) continue;
        painter_.Recolor(top_[b], bit ? 0xFFFFFF : 0x000000);
        painter_.Recolor(bottom_[b], bit ? 0x000000 : 0xFFFFFF);
      }
      painter_.Sync();
      shown = v;
      std::this_thread::sleep_for(100ms);
      value_ = (v + 1) & 0xFFFF;
    }
  }
  platform::screen::testing::XPainter painter_;
  uint32_t top_[16] = {}, bottom_[16] = {};
  std::atomic<uint32_t> value_{1};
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
  void StartLaunchd() {
    launchd = ::fork();
    if (launchd == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      const std::string display = xvfb->display();
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      ::dup2(null, 1);
      const std::string helper = HelperPath();
      char* argv[] = {const_cast<char*>(g_launchd.c_str()),
                      const_cast<char*>("--helper"),
                      const_cast<char*>(helper.c_str()),
                      const_cast<char*>("--display"),
                      const_cast<char*>(display.c_str()),
                      const_cast<char*>("--throttle"),
                      const_cast<char*>("1"),
                      nullptr};
      ::execv(g_launchd.c_str(), argv);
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
World* g_world = nullptr;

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
    EXPECT_EQ(host_.events.Count(Ev("ended", id_), mark_), 1u);
    EXPECT_EQ(Str(*host_.events.Wait(Ev("ended", id_), 1s, mark_), "reason"), reason);
    EXPECT_EQ(host_.events.Count(Ev("gone"), mark_), 1u);
    std::string lower = reason;
    lower[0] = static_cast<char>(std::tolower(lower[0]));
    size_t ends = 0;
    for (const auto& r : AuditRecords("sessionEnded")) {
      if (Str(r, "sessionId") == id_) {
        ++ends;
        EXPECT_EQ(Str(r, "reason"), lower);
      }
    }
    EXPECT_EQ(ends, connected ? 1u : 0u);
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

const std::vector<std::string> kAll = {"view", "control", "clipboard", "ctrlAltDel"};

class ViewerSessionSystem : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_world = new World();
    World& w = *g_world;
    if (::geteuid() != 0) {
      w.skip = "needs root";
      return;
    }
    if (!g_network_note.empty()) {
      w.skip = "no private network: " + g_network_note;
      return;
    }
    w.Install();
    w.xvfb = platform::screen::testing::XvfbServer::Start(kWidth, kHeight);
    if (!w.xvfb) {
      w.skip = "Xvfb can't start";
      return;
    }
    w.recorder = std::make_unique<platform::input::testing::XEventRecorder>(w.xvfb->display());
    w.counter = std::make_unique<ScreenCounter>(w.xvfb->display());
    w.viewer = std::make_unique<Viewer>();
    std::string why;
    if (!w.viewer->Start(&why)) w.skip = why;
  }
  static void TearDownTestSuite() {
    if (g_world->host) g_world->host->Kill();
    g_world->StopLaunchd();
    if (g_world->viewer) g_world->viewer->Stop();
    delete g_world;
    g_world = nullptr;
  }
  void SetUp() override {
    if (!g_world->skip.empty()) GTEST_SKIP() << g_world->skip;
  }
  // Under the sanitizers a report in the daemon's or the agent's log fails the case too.
  void TearDown() override {
    if (!g_world->skip.empty()) return;
    EXPECT_EQ(DaemonLog::Count("Sanitizer|runtime error:"), 0u) << ReadFile(kLog);
    EXPECT_EQ(ReadFile(std::string(kDb) + "/logs/helper.log").find("Sanitizer"), std::string::npos);
  }
  World& world() { return *g_world; }

  // A daemon for the console as it stands; the agent connected unless nobody runs one.
  void StartHost(bool agent_expected = true) {
    if (world().host) world().host->Stop();
    world().host = std::make_unique<TestHost>();
    const size_t mark = DaemonLog::Mark();
    world().host->Start();
    if (agent_expected) {
      ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[(508|527)\\]", 1, mark))
          << ReadFile(kLog);
    }
  }
};

TEST_F(ViewerSessionSystem, RequestsAreDeclinedWhileTheAuditTrailIsntRecording) {
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  // The audit folder can't be written: the trail isn't recording.
  const std::string audit = std::string(kDb) + "/audit";
  fs::create_directories(audit);
  fs::permissions(kDb, fs::perms(0755));
  fs::permissions(audit, fs::perms(0700));
  ASSERT_EQ(::mount("tmpfs", audit.c_str(), "tmpfs", MS_RDONLY, "mode=0700"), 0)
      << std::strerror(errno);
  StartHost();
  Session session(world(), kAll);
  EXPECT_FALSE(session.Request());
  EXPECT_EQ(Str(session.Declined(), "reason"), "AuditUnavailable");
  EXPECT_FALSE(session.Declined().contains("retryMs"));
  // The trail still takes the decline into its queue, for when it can write again.
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session request was declined: AuditUnavailable\\."),
            1u);
  EXPECT_EQ(world().host->Stop(), 0);
  ASSERT_EQ(::umount(audit.c_str()), 0);
}

TEST_F(ViewerSessionSystem, AtTheLoginWindowWithoutAnAgentARequestIsDeclined) {
  SignIn(std::nullopt, world().xvfb->display());
  StartHost(/*agent_expected=*/false);
  Session session(world(), kAll);
  EXPECT_FALSE(session.Request());
  EXPECT_EQ(Str(session.Declined(), "reason"), "HelperNotRunning");
  EXPECT_TRUE(DaemonLog::WaitFor("\\[402\\] The session request was declined: HelperNotRunning\\.",
                                 1, session.LogMark()));
  ASSERT_FALSE(AuditRecords("sessionDeclined").empty());
  EXPECT_EQ(Str(AuditRecords("sessionDeclined").back(), "reason"), "helperNotRunning");
}

TEST_F(ViewerSessionSystem, AtTheLoginWindowOnlyMovesClicksAndKeysArriveAndSwitchesAreTold) {
  // The login window's agent, run by the service-manager stand-in.
  const size_t mark = DaemonLog::Mark();
  world().StartLaunchd();
  ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[527\\]", 1, mark)) << ReadFile(kLog);
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());

  // The screen streams at its size, and the page reads the counter drawn on it.
  const auto frames = session.Frames([](const auto& f) { return f.size() >= 10; });
  ASSERT_GE(frames.size(), 10u) << session.Tail();
  for (const auto& f : frames) {
    EXPECT_EQ(Int(f, "width"), kWidth);
    EXPECT_EQ(Int(f, "height"), kHeight);
  }
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(),
                          [](const auto& f) { return f.at("valid").as_bool(); }));

  // At the login window a move, a click and a key arrive; a wheel and a text don't.
  world().recorder->Clear();
  session.Send("input", {{"type", "text"}, {"text", "nope"}});
  session.Send("input", {{"type", "wheel"}, {"x", 0.5}, {"y", 0.5}, {"dx", 0}, {"dy", 120}});
  session.Send("input", {{"type", "pointerMove"}, {"x", 0.5}, {"y", 0.75}});
  session.Send(
      "input",
      {{"type", "pointerButton"}, {"x", 0.5}, {"y", 0.75}, {"button", "left"}, {"down", true}});
  session.Send(
      "input",
      {{"type", "pointerButton"}, {"x", 0.5}, {"y", 0.75}, {"button", "left"}, {"down", false}});
  session.Send("input", {{"type", "key"}, {"code", "KeyQ"}, {"down", true}});
  session.Send("input", {{"type", "key"}, {"code", "KeyQ"}, {"down", false}});
  const auto keys = world().recorder->WaitFor(2, {Type::kKeyPress, Type::kKeyRelease});
  ASSERT_EQ(keys.size(), 2u) << session.Tail();
  EXPECT_EQ(keys[0].text, "q");
  const auto buttons = world().recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 2u);
  EXPECT_EQ(buttons[0].button, 1);
  EXPECT_NEAR(buttons[0].x, kWidth / 2, 1);
  EXPECT_NEAR(buttons[0].y, kHeight * 3 / 4, 1);
  for (const auto& e : world().recorder->Events()) {
    EXPECT_NE(e.button, 4) << "no wheel at the login window";
    EXPECT_NE(e.text, "n") << "no text at the login window";
  }

  // A user signs in: the viewer is told the video pauses, and once the user's agent sends
  // its first frame, that the switch is over; the session is bound to the user's account.
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  auto switching = session.Message("control", "\"desktopSwitching\"");
  ASSERT_TRUE(switching) << session.Tail();
  EXPECT_NE(Str(*switching, "head").find("\"to\":\"account\""), std::string::npos);
  EXPECT_TRUE(session.Message("control", "\"desktopSwitched\"")) << session.Tail();
  auto bound = [&](uint32_t uid) {
    return WaitUntil([&] {
      for (const auto& r : AuditRecords("sessionBound")) {
        if (Str(r, "sessionId") == session.Id() && Str(r, "accountSid") == AccountOf(uid)) {
          return true;
        }
      }
      return false;
    });
  };
  EXPECT_TRUE(bound(kUserA)) << session.Tail();
  const uint32_t before = world().counter->Value();
  auto later = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > before;
    });
  });
  EXPECT_FALSE(later.empty()) << "the session goes on after the switch" << session.Tail();

  // From one user to another: the same again, bound to the second account.
  SignIn(std::pair{kUserB, kSessionB}, world().xvfb->display());
  EXPECT_TRUE(session.Message("control", "\"desktopSwitching\"")) << session.Tail();
  EXPECT_TRUE(session.Message("control", "\"desktopSwitched\"")) << session.Tail();
  EXPECT_TRUE(bound(kUserB)) << session.Tail();
  // The login window's agent was ended when the user signed in.
  world().StopLaunchd();

  session.Send("control", {{"type", "end"}});
  session.ExpectEnded("ViewerLeft", "the viewer's end message");
}

TEST_F(ViewerSessionSystem, SignedInTheViewersInputClipboardAndCtrlAltDelGoWhereTheyShould) {
  SignIn(std::pair{kUserA, kSessionA}, world().xvfb->display());
  StartHost();
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  auto hello = session.Message("control", "\"hello\"", 1s);  // already read by Connect
  (void)hello;

  // Pointer, a shortcut with a modifier, keys, and a text outside the keyboard layout.
  world().recorder->Clear();
  session.Send("input", {{"type", "pointerMove"}, {"x", 0.25}, {"y", 0.5}});
  session.Send(
      "input",
      {{"type", "pointerButton"}, {"x", 0.25}, {"y", 0.5}, {"button", "right"}, {"down", true}});
  session.Send(
      "input",
      {{"type", "pointerButton"}, {"x", 0.25}, {"y", 0.5}, {"button", "right"}, {"down", false}});
  for (const auto& [code, down] : std::vector<std::pair<std::string, bool>>{
           {"ControlLeft", true}, {"KeyC", true}, {"KeyC", false}, {"ControlLeft", false}}) {
    session.Send("input", {{"type", "key"}, {"code", code}, {"down", down}});
  }
  session.Send("input", {{"type", "text"}, {"text", "Zé€😀ж"}});
  const auto buttons = world().recorder->WaitFor(2, {Type::kButtonPress, Type::kButtonRelease});
  ASSERT_EQ(buttons.size(), 2u) << session.Tail();
  EXPECT_EQ(buttons[0].button, 3);
  EXPECT_NEAR(buttons[0].x, kWidth / 4, 1);
  EXPECT_NEAR(buttons[0].y, kHeight / 2, 1);
  const auto keys = world().recorder->WaitFor(14, {Type::kKeyPress, Type::kKeyRelease});
  ASSERT_GE(keys.size(), 4u) << session.Tail();
  const auto c_press = std::find_if(keys.begin(), keys.end(), [](const RecordedEvent& e) {
    return e.type == Type::kKeyPress && e.text == "c";
  });
  ASSERT_NE(c_press, keys.end());
  EXPECT_EQ(c_press->modifiers & 4u, 4u) << "Control held with C";
  EXPECT_EQ(world().recorder->TypedText(), "cZé€😀ж");
  for (const auto& e : world().recorder->Events()) EXPECT_TRUE(e.from_xtest);

  // The viewer's clipboard at the limit reaches the local side; one unit over is given up.
  auto& driver = world().viewer->Driver();
  driver.Request({{"op", "sendClipboard"}, {"textId", 1}, {"fill", "a"}, {"units", 1'048'576}});
  auto local =
      world().host->events.Wait(Ev("local"), base::testing::kGenerous, session.EventMark());
  ASSERT_TRUE(local) << session.Tail();
  EXPECT_EQ(Int(*local, "units"), 1'048'576);
  auto sent = session.Message("clipboard", "\"clipboardResult\"");
  ASSERT_TRUE(sent);
  EXPECT_NE(Str(*sent, "head").find("\"outcome\":\"sent\""), std::string::npos);
  driver.Request({{"op", "sendClipboard"}, {"textId", 2}, {"fill", "a"}, {"units", 1'048'577}});
  auto too_large = session.Message("clipboard", "\"clipboardResult\"");
  ASSERT_TRUE(too_large);
  EXPECT_NE(Str(*too_large, "head").find("\"outcome\":\"tooLarge\""), std::string::npos);
  EXPECT_TRUE(DaemonLog::WaitFor(
      "\\[402\\] Clipboard from the viewer: over the limit at [0-9]+ bytes, given up\\.", 1,
      session.LogMark()));

  // Local text at the limit reaches the viewer; one unit over isn't passed on.
  const size_t events = world().host->events.Size();
  world().host->Send({{"op", "localClipboard"}, {"fill", "€"}, {"units", 1'048'576 / 3}});
  auto taken = world().host->events.Wait(Ev("fromLocal"), base::testing::kGenerous, events);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->at("taken").as_bool());
  auto arrived = driver.WaitEvent([](const auto& e) { return Str(e, "ev") == "clipboard"; },
                                  base::testing::kGenerous);
  ASSERT_TRUE(arrived) << session.Tail();
  EXPECT_EQ(Int(*arrived, "units"), 1'048'576 / 3);
  const size_t again = world().host->events.Size();
  world().host->Send({{"op", "localClipboard"}, {"fill", "a"}, {"units", 1'048'577}});
  auto refused = world().host->events.Wait(Ev("fromLocal"), base::testing::kGenerous, again);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->at("taken").as_bool());

  // Ctrl-Alt-Del: this platform has no secure attention sequence to send.
  session.Send("control", {{"type", "ctrlAltDel"}});
  auto result = session.Message("control", "\"ctrlAltDelResult\"");
  ASSERT_TRUE(result) << session.Tail();
  EXPECT_NE(Str(*result, "head").find("\"outcome\":\"unavailable\""), std::string::npos);
  EXPECT_TRUE(
      DaemonLog::WaitFor("\\[402\\] Ctrl\\+Alt\\+Del: Unavailable\\.", 1, session.LogMark()));

  // Another request while this one runs is declined as busy, and this one goes on.
  Session second(world(), kAll);
  const size_t busy_mark = world().host->events.Size();
  world().host->Send({{"op", "request"},
                      {"sessionId", "busy-1"},
                      {"viewerId", "other"},
                      {"operations", json::array{"view"}}});
  auto busy =
      world().host->events.Wait(Ev("declined", "busy-1"), base::testing::kGenerous, busy_mark);
  ASSERT_TRUE(busy);
  EXPECT_EQ(Str(*busy, "reason"), "Busy");

  // The agent killed mid-session: it is launched again, and the video goes on from a keyframe.
  const size_t before_kill = DaemonLog::Mark();
  const std::string log = ReadFile(kLog);
  const std::regex connected("HelperSupervisorService\\[508\\] Session helper ([0-9]+)");
  std::vector<std::string> pids;
  for (std::sregex_iterator it(log.begin(), log.end(), connected); it != std::sregex_iterator();
       ++it) {
    pids.push_back((*it)[1]);
  }
  ASSERT_FALSE(pids.empty());
  ASSERT_EQ(::kill(std::stoi(pids.back()), SIGKILL), 0);
  ASSERT_TRUE(DaemonLog::WaitFor("HelperSupervisorService\\[508\\]", 1, before_kill))
      << session.Tail();
  const uint32_t counted = world().counter->Value();
  auto resumed = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > counted;
    });
  });
  ASSERT_FALSE(resumed.empty()) << session.Tail();
  EXPECT_GE(DaemonLog::Count("VideoRelay\\[802\\]", session.LogMark()), 2u)
      << "a first frame after each start";

  // The viewer closes its page's connection: the session ends once, as the viewer left.
  driver.Request({{"op", "close"}});
  session.ExpectEnded("ViewerLeft", "the connection went Closed|its [a-z]+ channel closed");
  EXPECT_TRUE(DaemonLog::WaitFor(
      "\\[402\\] The viewer's input: [0-9]+ sent, 0 held back, 0 not delivered\\.", 1,
      session.LogMark()));
}

TEST_F(ViewerSessionSystem, AKilledBrowserEndsTheSessionOnce) {
  {
    Session session(world(), {"view"});
    ASSERT_NO_FATAL_FAILURE(session.Connect());
    world().viewer->Driver().Request({{"op", "kill"}});
    ASSERT_TRUE(world().host->events.Wait(Ev("gone"), 60s, session.EventMark())) << session.Tail();
    const bool failed =
        DaemonLog::Count("The session ended: ConnectionFailed \\(the connection went Failed\\)",
                         session.LogMark()) == 1;
    session.ExpectEnded(
        failed ? "ConnectionFailed" : "ViewerLeft",
        failed ? "the connection went Failed"
               : "the connection went (Disconnected|Closed)|its [a-z]+ channel closed");
  }
  // A new browser for the cases that follow.
  world().viewer->Stop();
  world().viewer = std::make_unique<Viewer>();
  std::string why;
  ASSERT_TRUE(world().viewer->Start(&why)) << why;
}

TEST_F(ViewerSessionSystem, ALocalCloseEndsTheSessionAndKeepsNewOnesOutUntilReopened) {
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  world().host->Send({{"op", "close"}, {"session", kSessionA}, {"account", AccountOf(kUserA)}});
  auto notice = session.Message("control", "\"sessionEnded\"");
  ASSERT_TRUE(notice) << session.Tail();
  EXPECT_NE(Str(*notice, "head").find("\"reason\":\"localClose\""), std::string::npos);
  session.ExpectEnded("LocalClose");

  Session declined(world(), kAll);
  EXPECT_FALSE(declined.Request());
  EXPECT_EQ(Str(declined.Declined(), "reason"), "LocallyClosed");
  world().host->Send({{"op", "reopen"}, {"session", kSessionA}, {"account", AccountOf(kUserA)}});
  ASSERT_TRUE(
      world().host->events.Wait(Ev("done"), base::testing::kGenerous, declined.EventMark()));
  Session again(world(), {"view"});
  EXPECT_TRUE(again.Request());
  world().host->Send({{"op", "end"}, {"reason", "ViewerLeft"}, {"detail", "the relay's bye"}});
  again.ExpectEnded("ViewerLeft", "the relay's bye", /*connected=*/false);
}

TEST_F(ViewerSessionSystem, ALocalStopEndsTheSessionWithItsBlockTold) {
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  world().host->Send({{"op", "stop"}, {"account", AccountOf(kUserA)}});
  auto notice = session.Message("control", "\"sessionEnded\"");
  ASSERT_TRUE(notice) << session.Tail();
  EXPECT_NE(Str(*notice, "head").find("\"reason\":\"localStop\",\"blockedSeconds\":300"),
            std::string::npos)
      << Str(*notice, "head");
  session.ExpectEnded("LocalStop");

  Session declined(world(), kAll);
  EXPECT_FALSE(declined.Request());
  EXPECT_EQ(Str(declined.Declined(), "reason"), "LocallyStopped");
  EXPECT_GT(Int(declined.Declined(), "retryMs"), 290'000);
  EXPECT_LE(Int(declined.Declined(), "retryMs"), 300'000);
}

TEST_F(ViewerSessionSystem, WithoutTheAccessibilityGrantASessionIsViewOnly) {
  // A fresh start without the block, and an agent without the Accessibility grant.
  EXPECT_EQ(world().host->Stop(), 0);
  fs::remove(std::string(kDb) + "/local-stop");
  fs::remove(std::string(kGrants) + "/accessibility");
  StartHost();
  ASSERT_TRUE(WaitUntil([&] { return DaemonLog::Count("AccessibilityDenied") > 0; }))
      << ReadFile(kLog);
  Session session(world(), kAll);
  ASSERT_NO_FATAL_FAILURE(session.Connect());
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session is view only: the helper's input can't reach "
                             "the session \\(no Accessibility permission\\)\\.",
                             session.LogMark()),
            1u);
  world().recorder->Clear();
  for (int i = 0; i < 3; ++i)
    session.Send("input", {{"type", "pointerMove"}, {"x", 0.1}, {"y", 0.9}});
  // The screen still streams; the input went nowhere.
  const uint32_t before = world().counter->Value();
  auto frames = session.Frames([&](const auto& f) {
    return std::any_of(f.begin(), f.end(), [&](const auto& x) {
      return x.at("valid").as_bool() && Int(x, "counter") > before;
    });
  });
  EXPECT_FALSE(frames.empty()) << session.Tail();
  EXPECT_TRUE(world().recorder->Events().empty());
  session.Send("control", {{"type", "end"}});
  session.ExpectEnded("ViewerLeft", "the viewer's end message");
  EXPECT_EQ(DaemonLog::Count("\\[402\\] Messages from the viewer dropped: 3 not allowed\\.",
                             session.LogMark()),
            1u);
  EXPECT_EQ(world().host->Stop(), 0);
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  // A peer that went away (the daemon, the viewer's driver) is seen in the test's checks.
  ::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <test host> <agent> <trd-launchd>\n", argv[0]);
    return 2;
  }
  trd::system_test::g_host = argv[1];
  trd::system_test::g_agent = argv[2];
  trd::system_test::g_launchd = argv[3];
  return RUN_ALL_TESTS();
}
