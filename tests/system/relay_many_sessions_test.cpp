// Many sessions on the whole road, admitted and refused: the operator's page in Chromium with the
// access key, and a plain WebSocket viewer of the relay without it, which asks for a session,
// answers the offer with an SDP that proves nothing ("v=0") and asks again, or never answers.
// Every session the daemon made is freed once it has ended, its refusals leave a bounded log, and
// a viewer without the key doesn't keep the machine from the operator with it. Runs as root in a
// private mount namespace and a private network (tools/harness/relay_road.sh).
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tools/harness/relay_road.h"

namespace trd::system_test {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;

// The daemon's count of its live viewer sessions (`ViewerSession::Alive`), read from its memory
// as a debugger reads a variable: the variable's place from the program's symbol table, the
// program's load address from /proc/PID/maps. None when it can't be read.
class LiveSessions {
 public:
  explicit LiveSessions(pid_t pid) : pid_(pid) {
    const std::string program = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string();
    const std::string symbols = Output("nm --defined-only '" + program + "'");
    std::istringstream lines(symbols);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream fields(line);
      std::string value, type, name;
      fields >> value >> type >> name;
      if (name == "_ZN3trd6daemon8sessions13ViewerSession6alive_E") {
        offset_ = std::stoull(value, nullptr, 16);
      }
    }
    std::istringstream maps(ReadFile("/proc/" + std::to_string(pid) + "/maps"));
    for (std::string line; std::getline(maps, line);) {
      std::istringstream fields(line);
      std::string range, perms, file_offset, device, inode, path;
      fields >> range >> perms >> file_offset >> device >> inode;
      std::getline(fields >> std::ws, path);  // the rest: the path, spaces and all
      if (path == program && std::stoull(file_offset, nullptr, 16) == 0) {
        base_ = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        break;
      }
    }
  }
  std::optional<int64_t> Now() const {
    if (!offset_ || !base_) return std::nullopt;
    const int fd = ::open(("/proc/" + std::to_string(pid_) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    int64_t value = 0;
    const ssize_t n = ::pread(fd, &value, sizeof value, static_cast<off_t>(*base_ + *offset_));
    ::close(fd);
    if (n != sizeof value) return std::nullopt;
    return value;
  }

 private:
  static std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
      char buffer[4096];
      for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }
  pid_t pid_;
  std::optional<uint64_t> offset_, base_;
};

// The daemon's resident memory in KiB.
int64_t ResidentKiB(pid_t pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// A viewer of the relay that speaks its WebSocket itself, with no page and no key.
class KeylessViewer {
 public:
  explicit KeylessViewer(const std::string& viewer_url) {
    const std::string host_port = viewer_url.substr(7, viewer_url.size() - 8);  // http://…/
    const std::string port = host_port.substr(host_port.find(':') + 1);
    tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(*resolver.resolve("127.0.0.1", port).begin());
    // A hang fails the read instead of the whole run.
    const timeval limit{static_cast<time_t>(kLong.count()), 0};
    ::setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit,
                 sizeof limit);
    // The relay takes the viewers' socket only from its own page's origin.
    ws_.set_option(websocket::stream_base::decorator([host_port](websocket::request_type& r) {
      r.set(beast::http::field::origin, "http://" + host_port);
    }));
    ws_.handshake(host_port, "/viewer");
  }

  // Asks for a session; the relay's session id.
  std::string Ask(const std::string& device) {
    Send({{"type", "connect"}, {"deviceId", device}, {"ops", json::array{"view"}}});
    return Str(Next("", {"session"}), "session");
  }
  // The next frame of `session` (any session when empty) of one of `types`; others are skipped.
  json::object Next(const std::string& session, const std::set<std::string>& types) {
    while (true) {
      beast::flat_buffer buffer;
      ws_.read(buffer);
      json::value v = json::parse(beast::buffers_to_string(buffer.data()));
      json::object& frame = v.as_object();
      if (types.count(Str(frame, "type")) != 0 &&
          (session.empty() || Str(frame, "session") == session)) {
        return frame;
      }
    }
  }
  // Answers the offer with an SDP that proves no key.
  void AnswerWithNothing(const std::string& session) {
    Send({{"type", "answer"}, {"session", session}, {"sdp", "v=0"}});
  }
  // One session refused: asked for, its offer answered with nothing; the frame that ended it.
  json::object Refused(const std::string& device) {
    const std::string session = Ask(device);
    json::object frame = Next(session, {"offer", "declined", "ended"});
    if (Str(frame, "type") != "offer") return frame;
    AnswerWithNothing(session);
    return Next(session, {"declined", "ended"});
  }
  // Ends the connection under a read or write of another thread, which then fails.
  void Shutdown() { ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR); }

 private:
  void Send(const json::object& frame) { ws_.write(boost::asio::buffer(json::serialize(frame))); }

  boost::asio::io_context io_;
  websocket::stream<tcp::socket> ws_{io_};
};

class RelayManySessions : public RoadSuite {
 protected:
  static void SetUpTestSuite() { SetUpRoad(Made::kWithPage); }

  // One session of the operator's page with the key: connected, then left by Disconnect.
  static void Admitted() {
    Road& r = road();
    const auto connected = r.page->Connect(r.device, r.key);
    ASSERT_TRUE(connected && Str(*connected, "phase") == "connected")
        << json::serialize(r.page->State()) << r.Tail();
    r.page->Click("#disconnect");
    ASSERT_TRUE(r.page->WaitState([](const json::object& s) { return s.at("session").is_null(); }))
        << json::serialize(r.page->State()) << r.Tail();
  }
};

TEST_F(RelayManySessions, AHundredSessionsAdmittedAndRefusedLeaveNoSessionBehind) {
  Road& r = road();
  const pid_t daemon = r.daemon->Pid();
  const LiveSessions live(daemon);
  ASSERT_TRUE(live.Now()) << "the daemon's count of live sessions can't be read";
  KeylessViewer viewer(r.viewer_url);
  // Every fifth session is the operator's, the others are refused for the key.
  int sessions = 0;
  const auto run = [&](int count) {
    for (int i = 0; i < count; ++i, ++sessions) {
      SCOPED_TRACE("session " + std::to_string(sessions + 1));
      if (sessions % 5 == 0) {
        ASSERT_NO_FATAL_FAILURE(Admitted());
      } else {
        const json::object end = viewer.Refused(r.device);
        ASSERT_EQ(Str(end, "reason"), "accessKeyRefused") << json::serialize(end) << r.Tail();
      }
    }
  };
  ASSERT_NO_FATAL_FAILURE(run(10));
  // The last session's "ended" goes out after the session let the machine go, and its last
  // references go a moment later, with its close.
  EXPECT_TRUE(WaitUntil([&] { return live.Now() == 0; }, kLong)) << *live.Now() << r.Tail();
  const int64_t after_ten = ResidentKiB(daemon);
  ASSERT_NO_FATAL_FAILURE(run(90));
  EXPECT_TRUE(WaitUntil([&] { return live.Now() == 0; }, kLong))
      << *live.Now() << " sessions alive after " << sessions << r.Tail();
  const int64_t after_hundred = ResidentKiB(daemon);
  std::printf("The daemon's resident memory: %lld KiB after 10 sessions, %lld KiB after %d\n",
              static_cast<long long>(after_ten), static_cast<long long>(after_hundred), sessions);
  RecordProperty("resident_kib_after_10", std::to_string(after_ten));
  RecordProperty("resident_kib_after_100", std::to_string(after_hundred));
  EXPECT_EQ(r.daemon->Pid(), daemon);
  EXPECT_FALSE(r.daemon->Ended()) << r.Tail();
}

// A viewer without the key refused as fast as it can ask: each refusal is told, and the log
// keeps one end line of the kind a minute, the next one with the count held back.
TEST_F(RelayManySessions, AFloodOfRefusedSessionsLeavesABoundedLog) {
  Road& r = road();
  KeylessViewer viewer(r.viewer_url);
  const size_t mark = DaemonLog::Mark();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kRefusals = 150;
  for (int i = 0; i < kRefusals; ++i) {
    const json::object end = viewer.Refused(r.device);
    ASSERT_EQ(Str(end, "reason"), "accessKeyRefused") << i << json::serialize(end) << r.Tail();
  }
  const auto minutes =
      std::chrono::duration_cast<std::chrono::minutes>(std::chrono::steady_clock::now() - start)
          .count();
  const size_t ends = DaemonLog::Count("\\[402\\] The session ended: AccessKeyRefused", mark);
  EXPECT_LE(ends, static_cast<size_t>(1 + minutes)) << r.Tail();
  // Whatever else a refusal writes is bounded too: the proof's refusal is logged with its audit
  // record, 20 at once and then one a minute.
  EXPECT_LE(DaemonLog::Mark() - mark, static_cast<size_t>(30 + 2 * minutes)) << r.Tail();
}

// A viewer without the key that asks, never answers, and asks again the moment its session ends
// holds the machine only for the proof's grace: then the operator's request takes it, and the
// holder is told its key was refused, as the daemon logs it.
TEST_F(RelayManySessions, AViewerWithoutTheKeyDoesntKeepTheMachineFromTheOperator) {
  Road& r = road();
  const size_t mark = DaemonLog::Mark();
  KeylessViewer viewer(r.viewer_url);
  std::atomic<bool> offered{false};
  std::mutex mutex;
  std::vector<json::object> holder_ends;
  std::thread holder([&] {
    try {
      while (true) {
        const std::string session = viewer.Ask(r.device);
        json::object frame = viewer.Next(session, {"offer", "declined", "ended"});
        if (Str(frame, "type") == "offer") {
          offered = true;
          frame = viewer.Next(session, {"declined", "ended"});
        }
        const bool busy = Str(frame, "reason") == "busy";
        {
          std::lock_guard lock(mutex);
          holder_ends.push_back(std::move(frame));
        }
        if (busy) std::this_thread::sleep_for(100ms);
      }
    } catch (const std::exception&) {
      // The connection ended: the case is over.
    }
  });
  struct Join {
    KeylessViewer& viewer;
    std::thread& thread;
    ~Join() {
      viewer.Shutdown();
      thread.join();
    }
  } join{viewer, holder};
  // The holder has the machine, and its offer, before the operator asks.
  ASSERT_TRUE(WaitUntil([&] { return offered.load(); }, kLong)) << r.Tail();

  // The operator asks as a person does: told "busy", asks again a moment later.
  std::optional<json::object> connected;
  int busy = 0;
  for (int attempt = 0; attempt < 120 && !connected; ++attempt) {
    const auto state = r.page->Connect(r.device, r.key);
    ASSERT_TRUE(state) << json::serialize(r.page->State()) << r.Tail();
    if (Str(*state, "phase") == "connected") {
      connected = state;
    } else {
      ASSERT_EQ(Str(*state, "endReason"), "busy") << json::serialize(*state) << r.Tail();
      ++busy;
      std::this_thread::sleep_for(500ms);
    }
  }
  ASSERT_TRUE(connected) << busy << " times busy" << r.Tail();
  // The holder's session ended for the operator's request, refused for the key it never
  // proved, and was told so, as the daemon logged it (the refusals before this case may have
  // used up what the log takes of them this minute); its next requests found the machine busy
  // with the operator.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(mutex);
    return holder_ends.size() >= 2;
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(Str(holder_ends[0], "type"), "ended") << json::serialize(holder_ends[0]);
    EXPECT_EQ(Str(holder_ends[0], "reason"), "accessKeyRefused") << json::serialize(holder_ends[0]);
    EXPECT_EQ(Str(holder_ends[1], "reason"), "busy") << json::serialize(holder_ends[1]);
  }
  EXPECT_EQ(DaemonLog::Count("\\[402\\] The session ended: TimedOut", mark), 0u) << r.Tail();
  r.page->Click("#disconnect");
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) { return trd::system_test::RoadSuite::Main(argc, argv); }
