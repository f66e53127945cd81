// This system beside what a user could pick instead, on one Xvfb screen with moving content (a
// counter drawn as a block code in Gray code that survives lossy codecs, by default 24 times a
// second beside a block moving 30 times a second, so that nothing is in step with a 30 fps
// capture; then the counter at 30 Hz, a second block at 60 Hz, full-screen scrolling and a still
// screen), each read back the same way from the picture Chromium shows on an X display of its
// own (bench/screen_reader.h, about once a millisecond off that display's pixels), and also
// inside the page at its animation frames (bench/counter_reader.js):
//   - this system: the test host (the daemon's own composition with a test signalling part)
//     and the real agent, to the test viewer page over WebRTC;
//   - a bare webrtcbin process: one GStreamer process, ximagesrc (a fixed 30 fps grab, no
//     damage) ! videoconvert ! x264enc (zero latency) ! rtph264pay ! webrtcbin, without the
//     play-out delay extension, to the same page: what the same engine does with nothing of
//     this system's own (no floor: the browser smooths its frames);
//   - x11vnc with noVNC (websockify) in the same browser;
//   - xpra's shadow server with its HTML5 client.
// The peers are set for low latency as their users set them (x11vnc "-defer 0 -wait 5 -nonap",
// xpra's shadow server polling every 33 ms); the floor encodes with the agent's sliced threads.
// For each, at 1280x720 and 1920x1080: capture-to-shown latency (median, p90, p99: from the
// moment the X server had drawn a value to the browser's screen first showing it; and to the
// page's animation frame that first read it, where a page's own script would see it), values
// shown per second, the CPU of its processes as a share of one core (each process counted once),
// with beside it the X server's share and the browser's over the same time, and the system's
// total with the X server's share in it (a poller makes the X server work), their memory
// (resident), and the bitrate to the browser (WebRTC's received bytes; the TCP bytes
// acknowledged by the browser for the others). The systems take their turns in one order for
// one content and in the reverse order for the next. Prints one table per content and size with
// each peer's ratio to this system, and the goals. A peer whose programs are missing is left out
// with a note.
//
// Runs as root in a private mount namespace (compare.sh runs it at each size):
//   compare_bench <test host> <agent> <trd-launchd> [seconds per system, default 20]
//                 [WIDTHxHEIGHT, default 1920x1080]

#include <fmt/format.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <numeric>
#include <set>
#include <string_view>

#include "bench/bench_util.h"
#include "bench/screen_reader.h"
#include "platform/encoder/x264_parameters.h"
#include "tools/harness/viewer_harness.h"

namespace trd::system_test {
namespace {

std::string g_self;
std::string g_floor;
std::string g_reader;
// The screen's size in the run of the moment; the peers' pages get a window that shows it all.
int g_width = 0, g_height = 0;
// The browser's own display, where its windows show.
std::unique_ptr<bench::ScreenReader> g_screen;
// The remote screen's X server and the browser's driver, whose shares are shown beside each
// system's.
pid_t g_x_server = -1, g_browser = -1;

// ---- processes ------------------------------------------------------------------------------

// The process and every process below it.
std::vector<pid_t> Tree(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(entry.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    children[parent].push_back(std::stoi(name));
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i) {
    for (pid_t c : children[out[i]]) out.push_back(c);
  }
  return out;
}

double CpuSeconds(const std::vector<pid_t>& pids) {
  double total = 0;
  for (pid_t pid : pids) total += std::max(0.0, system_test::CpuSeconds(pid));
  return total;
}

double ResidentMiB(const std::vector<pid_t>& pids) {
  double kib = 0;
  for (pid_t pid : pids) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmRSS:", 0) == 0) kib += std::stod(line.substr(6));
    }
  }
  return kib / 1024;
}

// A program of the peers, its output in a log of the run.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log,
            const std::vector<std::string>& environment = {}) {
  // Made before the fork: the world's threads run, so the child keeps to system calls. Its
  // environment is this process's with `environment` set over it.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::none_of(environment.begin(), environment.end(),
                     [&](const std::string& set) { return name(set) == name(*e); })) {
      envp.push_back(*e);
    }
  }
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void EndGroup(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(50ms);
  }
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

bool Found(const std::string& program) {
  return platform::screen::testing::RunCommand("command -v " + program + " >/dev/null 2>&1") == 0;
}

// Something listens on the loopback port.
bool Listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Bytes the browser acknowledged on the established TCP connections from a local port.
double TcpBytesAcked(int port) {
  FILE* pipe = ::popen(
      ("ss -tinH state established '( sport = :" + std::to_string(port) + " )'").c_str(), "r");
  if (pipe == nullptr) return 0;
  std::string text;
  char chunk[4096];
  while (size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, n);
  ::pclose(pipe);
  double total = 0;
  for (size_t at = 0; (at = text.find("bytes_acked:", at)) != std::string::npos;) {
    at += 12;
    total += std::strtod(text.c_str() + at, nullptr);
  }
  return total;
}

// ---- measuring ------------------------------------------------------------------------------

// The video bytes the viewer page has received (none before its first packet).
double ReceivedBytes(daemon::sessions::testing::TestViewerDriver& driver) {
  const json::value stats = driver.Request({{"op", "stats"}});
  const json::value* bytes = stats.as_object().if_contains("bytesReceived");
  return bytes != nullptr ? bytes->to_number<double>() : 0;
}

// Where one value's time went, for a page that shows a video element: from the X server's
// drawing to the frame's last packet in the browser (capture, encoding and everything the
// sender does), from there to the frame's hand-off to the compositor (jitter buffer and
// decoding), from there to the browser's screen, and to the page's animation frame that read
// it; with the decode alone.
struct Stages {
  std::vector<double> to_received, to_presented, to_shown, to_read, decode;
  // The page's animation frames and the video frames it presented, per second.
  double animation_rate = 0, presented_rate = 0;
  // Animation frames whose band could not be read, per second.
  double unreadable_rate = 0;
};

// The receiver's own averages per frame over the measured time, from its statistics (ms).
struct Receiver {
  double jitter_buffer = NAN, jitter_target = NAN, decode = NAN, processing = NAN, assembly = NAN;
};

struct Row {
  std::string system;
  // Drawn -> on the browser's screen, and drawn -> read at the page's animation frame.
  std::vector<double> latency, page_latency;
  Stages stages;
  std::optional<Receiver> receiver;
  double shown_per_second = 0;
  double cpu = 0;                    // share of one core
  double x_server = 0, browser = 0;  // the same over the same time
  std::string memory;
  // The CPU of each named part of the system (share of one core), where it has parts.
  std::string cpu_parts;
  double megabits = 0;
  std::string note;
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
  return values[i];
}

std::optional<json::object> ReceiverTotals(daemon::sessions::testing::TestViewerDriver& driver,
                                           const json::object& request) {
  const json::value got = driver.Request(request);
  if (!got.is_object()) return std::nullopt;
  return got.as_object();
}

Receiver Averages(const json::object& before, const json::object& after) {
  auto delta = [&](const char* key) {
    const json::value* a = after.if_contains(key);
    const json::value* b = before.if_contains(key);
    return (a != nullptr ? a->to_number<double>() : 0) -
           (b != nullptr ? b->to_number<double>() : 0);
  };
  auto per = [&](const char* total, const char* count) {
    const double n = delta(count);
    return n > 0 ? 1000 * delta(total) / n : NAN;
  };
  Receiver r;
  r.jitter_buffer = per("jitterBufferDelay", "jitterBufferEmittedCount");
  r.jitter_target = per("jitterBufferTargetDelay", "jitterBufferEmittedCount");
  r.decode = per("totalDecodeTime", "framesDecoded");
  r.processing = per("totalProcessingDelay", "framesDecoded");
  r.assembly = per("totalAssemblyTime", "framesAssembledFromMultiplePackets");
  return r;
}

struct Target {
  std::string page;  // the driver's page name; empty for the viewer page
  std::vector<pid_t> processes;
  std::function<double()> bytes;
  std::function<std::string()> memory;
  // Named parts whose CPU is shown apart (each with the processes below it, once).
  std::vector<std::pair<std::string, pid_t>> parts;
};

Row Measure(const std::string& system, daemon::sessions::testing::TestViewerDriver& driver,
            ScreenCounter& counter, const Target& target, int seconds) {
  std::fprintf(stderr, "measuring %s at %dx%d\n", system.c_str(), g_width, g_height);
  Row row;
  row.system = system;
  json::object inject{{"op", "evaluate"}, {"script", g_reader}};
  json::object take{{"op", "evaluate"}, {"script", "window.trdCounter.take()"}};
  json::object totals{{"op", "evaluate"}, {"script", "window.trdCounter.stats()"}};
  if (!target.page.empty()) {
    inject["name"] = target.page;
    take["name"] = target.page;
    totals["name"] = target.page;
  }
  driver.Request(inject);
  // The stream settles first: the first pictures and any catching up are left out.
  std::this_thread::sleep_for(4s);
  driver.Request(take);
  json::object place{{"op", "evaluate"}, {"script", bench::kPlacementScript}};
  if (!target.page.empty()) place["name"] = target.page;
  const json::value placed = driver.Request(place);
  bool on_screen = false;
  if (placed.is_object()) {
    const json::object& p = placed.as_object();
    bench::Placement where;
    where.x = p.at("x").to_number<double>();
    where.y = p.at("y").to_number<double>();
    where.scale_x = p.at("sx").to_number<double>();
    where.scale_y = p.at("sy").to_number<double>();
    where.width = p.at("width").to_number<int>();
    on_screen = g_screen->Start(where);
    std::fprintf(stderr, "  picture at %.0f,%.0f on the browser's screen, scale %.3f x %.3f\n",
                 where.x, where.y, where.scale_x, where.scale_y);
  }

  // Each process once: the agent is the daemon's child.
  std::set<pid_t> unique;
  for (pid_t p : target.processes) {
    for (pid_t c : Tree(p)) unique.insert(c);
  }
  const std::vector<pid_t> processes(unique.begin(), unique.end());
  const std::vector<pid_t> x_server{g_x_server};
  const std::vector<pid_t> browser = Tree(g_browser);
  // A part is its process and those below it, less the processes of another part below it.
  std::vector<std::vector<pid_t>> part_processes;
  for (const auto& [name, root] : target.parts) {
    std::set<pid_t> mine;
    for (pid_t p : Tree(root)) mine.insert(p);
    for (const auto& [other_name, other_root] : target.parts) {
      if (other_root == root || !mine.count(other_root)) continue;
      for (pid_t p : Tree(other_root)) mine.erase(p);
    }
    part_processes.emplace_back(mine.begin(), mine.end());
  }
  std::vector<double> parts_before;
  for (const auto& part : part_processes) parts_before.push_back(CpuSeconds(part));
  const double cpu_before = CpuSeconds(processes);
  const double x_before = CpuSeconds(x_server), browser_before = CpuSeconds(browser);
  const double bytes_before = target.bytes();
  const std::optional<json::object> totals_before = ReceiverTotals(driver, totals);
  const double start = bench::WallMs();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<uint32_t, double>> seen, seen_on_screen;
  int64_t grabs = 0, grabs_unreadable = 0;
  // By value: the frame's last packet in, its hand-off to the compositor, its decode.
  struct Frame {
    double received, presented, decode;
  };
  std::map<uint32_t, Frame> frames;
  int64_t unreadable = 0;
  double animation_frames = 0, presented_frames = 0;
  auto number = [](const json::value& v) { return v.is_number() ? v.to_number<double>() : NAN; };
  auto collect = [&] {
    const json::object got = driver.Request(take).as_object();
    for (const auto& s : got.at("samples").as_array()) {
      const auto& pair = s.as_array();
      seen.emplace_back(pair[0].to_number<uint32_t>(), pair[1].to_number<double>());
    }
    for (const auto& f : got.at("frames").as_array()) {
      const auto& r = f.as_array();
      frames.emplace(r[0].to_number<uint32_t>(), Frame{number(r[1]), number(r[2]), number(r[3])});
    }
    unreadable += got.at("unreadable").to_number<int64_t>();
    animation_frames += got.at("animationFrames").to_number<double>();
    presented_frames += got.at("presentedFrames").to_number<double>();
    bench::ScreenReader::Seen screen = g_screen->Take();
    seen_on_screen.insert(seen_on_screen.end(), screen.samples.begin(), screen.samples.end());
    grabs += screen.grabs;
    grabs_unreadable += screen.unreadable;
  };
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(1s);
    collect();
  }
  g_screen->Stop();
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  row.cpu = (CpuSeconds(processes) - cpu_before) / wall;
  for (size_t i = 0; i < part_processes.size(); ++i) {
    row.cpu_parts += fmt::format("{}{} {:.1f}", i == 0 ? "" : ", ", target.parts[i].first,
                                 100 * (CpuSeconds(part_processes[i]) - parts_before[i]) / wall);
  }
  row.x_server = (CpuSeconds(x_server) - x_before) / wall;
  row.browser = (CpuSeconds(browser) - browser_before) / wall;
  row.megabits = (target.bytes() - bytes_before) * 8 / wall / 1e6;
  row.memory = target.memory ? target.memory() : fmt::format("{:.0f}", ResidentMiB(processes));
  const std::optional<json::object> totals_after = ReceiverTotals(driver, totals);
  if (totals_before && totals_after) row.receiver = Averages(*totals_before, *totals_after);
  std::map<uint32_t, double> read_at;
  for (const auto& [value, at] : seen) {
    const auto drawn = counter.DrawnAt(value);
    if (!drawn || *drawn < start - 1000 || at < *drawn) continue;
    row.page_latency.push_back(at - *drawn);
    read_at.emplace(value, at);
  }
  for (const auto& [value, at] : seen_on_screen) {
    const auto drawn = counter.DrawnAt(value);
    if (!drawn || *drawn < start - 1000 || at < *drawn) continue;
    row.latency.push_back(at - *drawn);
    const auto frame = frames.find(value);
    if (frame == frames.end() || std::isnan(frame->second.received) ||
        std::isnan(frame->second.presented)) {
      continue;
    }
    const Frame& f = frame->second;
    row.stages.to_received.push_back(f.received - *drawn);
    row.stages.to_presented.push_back(f.presented - f.received);
    row.stages.to_shown.push_back(at - f.presented);
    if (const auto read = read_at.find(value); read != read_at.end()) {
      row.stages.to_read.push_back(read->second - f.presented);
    }
    if (!std::isnan(f.decode)) row.stages.decode.push_back(f.decode);
  }
  row.shown_per_second = row.latency.size() / wall;
  row.stages.animation_rate = animation_frames / wall;
  row.stages.presented_rate = presented_frames / wall;
  row.stages.unreadable_rate = unreadable / wall;
  if (row.latency.empty()) {
    row.note = on_screen ? fmt::format(
                               "no counter value read off the browser's screen ({} of {} "
                               "grabs unreadable; {} in the page)",
                               grabs_unreadable, grabs, row.page_latency.size())
                         : "no picture placed on the browser's screen";
  }
  return row;
}

// ---- this system ----------------------------------------------------------------------------

std::optional<Row> ThisSystem(World& world, ScreenCounter& counter, int seconds,
                              int frame_rate = 60) {
  SignIn(std::pair{65534u, 901}, world.xvfb->display());
  const size_t mark = DaemonLog::Mark();
  world.host = std::make_unique<TestHost>();
  world.host->Start();
  if (!DaemonLog::WaitFor("HelperSupervisorService\\[508\\]", 1, mark)) return std::nullopt;
  std::smatch found;
  const auto lines = DaemonLog::Lines();
  pid_t agent = -1;
  for (size_t i = mark; i < lines.size(); ++i) {
    if (std::regex_search(lines[i], found,
                          std::regex("HelperSupervisorService\\[508\\] Session helper ([0-9]+)"))) {
      agent = std::stoi(found[1]);
    }
  }
  Session session(world, {"view"});
  session.Connect();
  auto& driver = world.viewer->Driver();
  const pid_t daemon = world.host->Pid();
  Target target;
  target.processes = {daemon, agent};
  target.parts = {{"agent", agent}, {"daemon", daemon}};
  target.bytes = [&] { return ReceivedBytes(driver); };
  target.memory = [&] {
    return fmt::format("agent {:.0f}, daemon {:.0f}", ResidentMiB({agent}), ResidentMiB({daemon}));
  };
  // The viewer asks for the frame rate, as the operator's page's quality choice does (60 by
  // default); the bitrate controller takes a higher one at its next clean interval (5 s).
  driver.Request({{"op", "send"},
                  {"label", "control"},
                  {"text", fmt::format(R"({{"type":"quality","maxBitrate":8000000,)"
                                       R"("maxFrameRate":{}}})",
                                       frame_rate)}});
  std::this_thread::sleep_for(6s);
  const std::string name =
      frame_rate == 60 ? "this system" : fmt::format("this system, {} fps asked", frame_rate);
  Row row = Measure(name, driver, counter, target, seconds);
  world.host->Stop();
  world.host.reset();
  return row;
}

// ---- the GStreamer floor --------------------------------------------------------------------

// The parent's end of the floor's process: its lines, and lines to it.
class FloorProcess {
 public:
  bool Start(const std::string& display, const std::string& log) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    const std::string threads =
        std::to_string(platform::encoder::EncoderThreads(g_width, g_height));
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::setpgid(0, 0);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      ::dup2(err, 2);
      ::execl(g_floor.c_str(), g_floor.c_str(), display.c_str(), threads.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    reader_ = std::thread([this] {
      std::string buffer;
      char chunk[16384];
      while (true) {
        const ssize_t n = ::read(from_, chunk, sizeof chunk);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        for (size_t nl; (nl = buffer.find('\n')) != std::string::npos;) {
          boost::system::error_code ec;
          json::value v = json::parse(std::string_view(buffer).substr(0, nl), ec);
          buffer.erase(0, nl + 1);
          if (!ec && v.is_object()) events.Add(v.as_object());
        }
      }
    });
    return true;
  }
  void Send(const json::object& o) {
    const std::string line = json::serialize(o) + "\n";
    if (::write(to_, line.data(), line.size()) < 0) return;
  }
  ~FloorProcess() {
    if (to_ >= 0) ::close(to_);
    EndGroup(pid_);
    if (reader_.joinable()) reader_.join();
    if (from_ >= 0) ::close(from_);
  }
  pid_t Pid() const { return pid_; }
  Events events;

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::thread reader_;
};

std::optional<Row> Floor(World& world, ScreenCounter& counter, int seconds, std::string* why) {
  auto& driver = world.viewer->Driver();
  driver.Request({{"op", "reset"}});
  FloorProcess floor;
  if (!floor.Start(world.xvfb->display(), "/var/log/compare-floor.log")) return std::nullopt;
  auto offer = floor.events.Wait([](const json::object& e) { return e.contains("offer"); });
  if (!offer) {
    *why = "no offer: " + ReadFile("/var/log/compare-floor.log");
    return std::nullopt;
  }
  const std::string sdp = Str(*offer, "offer");
  std::smatch mid;
  std::regex_search(sdp, mid, std::regex("a=mid:([^\r\n]+)"));
  // The page's candidates reach the floor after its answer.
  std::mutex mutex;
  bool answered = false;
  std::vector<std::string> held;
  driver.OnEvent([&](const json::object& e) {
    if (Str(e, "ev") != "candidate") return;
    std::lock_guard lock(mutex);
    if (answered) {
      floor.Send({{"candidate", Str(e, "candidate")}});
    } else {
      held.push_back(Str(e, "candidate"));
    }
  });
  const json::value answer = driver.Request({{"op", "offer"}, {"sdp", sdp}});
  {
    std::lock_guard lock(mutex);
    floor.Send({{"answer", answer.as_string()}});
    for (const auto& c : held) floor.Send({{"candidate", c}});
    answered = true;
  }
  for (size_t at = 0;; ++at) {
    size_t found = 0;
    auto c = floor.events.Wait([](const json::object& e) { return e.contains("candidate"); },
                               at == 0 ? base::testing::kGenerous : 1s, at, &found);
    if (!c) break;
    try {
      driver.Request(
          {{"op", "candidate"}, {"candidate", Str(*c, "candidate")}, {"mid", mid[1].str()}});
    } catch (const std::exception&) {
      // A candidate the page refuses leaves the others.
    }
    at = found;
  }
  Target target;
  target.processes = {floor.Pid()};
  target.bytes = [&] { return ReceivedBytes(driver); };
  Row row = Measure("bare webrtcbin, fixed 30 fps grab", driver, counter, target, seconds);

  if (row.latency.empty()) {
    const std::string log = ReadFile("/var/log/compare-floor.log");
    row.note += "; its log ends: " + log.substr(log.size() > 400 ? log.size() - 400 : 0);
  }
  driver.OnEvent(nullptr);
  driver.Request({{"op", "reset"}});
  return row;
}

// ---- x11vnc with noVNC ----------------------------------------------------------------------

std::optional<Row> Vnc(World& world, ScreenCounter& counter, int seconds, std::string* why) {
  const char* web = "/usr/share/novnc";
  if (!Found("x11vnc") || !Found("websockify") || !fs::exists(std::string(web) + "/vnc.html")) {
    *why = "needs x11vnc, websockify and novnc";
    return std::nullopt;
  }
  const std::string log = "/var/log/compare-vnc.log";
  // Tuned for low latency as its users do: updates sent at once (no deferral), the screen
  // polled every 5 ms, and no naps when it is still.
  const pid_t vnc =
      Spawn({"x11vnc", "-display", world.xvfb->display(), "-rfbport", "5931", "-localhost", "-nopw",
             "-forever", "-shared", "-quiet", "-defer", "0", "-wait", "5", "-nonap"},
            log);
  const pid_t proxy = Spawn({"websockify", "--web", web, "6931", "127.0.0.1:5931"}, log);
  std::optional<Row> row;
  if (WaitUntil([] { return Listens(6931); })) {
    auto& driver = world.viewer->Driver();
    driver.Request(
        {{"op", "open"},
         {"name", "vnc"},
         {"width", g_width + 64},
         {"height", g_height + 160},
         {"url", "http://127.0.0.1:6931/vnc.html?autoconnect=true&resize=off&reconnect=false"}});
    Target target;
    target.page = "vnc";
    target.processes = {vnc, proxy};
    target.bytes = [] { return TcpBytesAcked(6931); };
    row = Measure("x11vnc + noVNC", driver, counter, target, seconds);
    driver.Request({{"op", "closePage"}, {"name", "vnc"}});
  } else {
    *why = "noVNC didn't answer: " + ReadFile(log);
  }
  EndGroup(proxy);
  EndGroup(vnc);
  return row;
}

// ---- xpra's HTML5 client --------------------------------------------------------------------

std::optional<Row> Xpra(World& world, ScreenCounter& counter, int seconds, std::string* why) {
  if (!Found("xpra") || !fs::exists("/usr/share/xpra/www/index.html")) {
    *why = "needs xpra with its HTML5 client";
    return std::nullopt;
  }
  const std::string log = "/var/log/compare-xpra.log";
  const pid_t xpra =
      Spawn({"xpra", "shadow", world.xvfb->display(), "--bind-tcp=127.0.0.1:14531", "--html=on",
             "--daemon=no", "--mdns=no", "--pulseaudio=no", "--notifications=no", "--webcam=no",
             "--speaker=no", "--microphone=no", "--dbus-proxy=no", "--dbus-control=no",
             "--systemd-run=no", "--printing=no", "--file-transfer=no", "--clipboard=no"},
            log,
            // Tuned for low latency as its users do: the shadowed screen polled every 33 ms.
            {"HOME=/var/db/compare-home", "XDG_RUNTIME_DIR=/var/db/compare-home/run",
             "XPRA_SHADOW_REFRESH_DELAY=33"});
  std::optional<Row> row;
  if (WaitUntil([] { return Listens(14531); }, 30s, 100ms)) {
    auto& driver = world.viewer->Driver();
    driver.Request({{"op", "open"},
                    {"name", "xpra"},
                    {"width", g_width + 64},
                    {"height", g_height + 160},
                    {"url", "http://127.0.0.1:14531/index.html?sound=false&clipboard=false"}});
    Target target;
    target.page = "xpra";
    target.processes = {xpra};
    target.bytes = [] { return TcpBytesAcked(14531); };
    row = Measure("xpra HTML5", driver, counter, target, seconds);
    driver.Request({{"op", "closePage"}, {"name", "xpra"}});
  } else {
    *why = "xpra didn't answer: " + ReadFile(log).substr(0, 2000);
  }
  EndGroup(xpra);
  return row;
}

// ---- one frame's encode ---------------------------------------------------------------------

// The median time libx264 takes for one frame with the agent's parameters, on NV12 pictures of
// the same kind of content (the counter band and a moving block), in milliseconds.
double EncodeMs(int width, int height) {
  x264_param_t p;
  platform::encoder::X264Settings settings;
  settings.width = width;
  settings.height = height;
  platform::encoder::FillX264Parameters(settings, p);
  x264_t* encoder = x264_encoder_open(&p);
  if (encoder == nullptr) return NAN;
  x264_picture_t picture;
  x264_picture_alloc(&picture, X264_CSP_NV12, width, height);
  std::vector<double> times;
  for (int frame = 0; frame < 90; ++frame) {
    uint8_t* luma = picture.img.plane[0];
    std::memset(luma, 60, static_cast<size_t>(width) * height);
    std::memset(picture.img.plane[1], 128, static_cast<size_t>(width) * height / 2);
    const int cell = width / 32;
    for (int b = 0; b < 16; ++b) {
      const bool bit = ((frame >> b) & 1) != 0;
      for (int y = 0; y < 2 * cell; ++y) {
        const uint8_t v = (y < cell) == bit ? 235 : 16;
        std::memset(luma + static_cast<size_t>(y) * width + b * cell, v, cell);
      }
    }
    const int x = (frame * width / 80) % (width * 3 / 4);
    for (int y = height / 5; y < height / 5 + height / 4; ++y) {
      std::memset(luma + static_cast<size_t>(y) * width + x, 110, width / 4);
    }
    picture.i_pts = frame;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const auto start = std::chrono::steady_clock::now();
    x264_encoder_encode(encoder, &nals, &count, &picture, &out);
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
  }
  x264_picture_clean(&picture);
  x264_encoder_close(encoder);
  times.erase(times.begin(), times.begin() + 10);
  return Percentile(times, 0.5);
}

// ---- the table ------------------------------------------------------------------------------

std::string LoadAverage() {
  std::istringstream in(ReadFile("/proc/loadavg"));
  std::string one;
  in >> one;
  return one;
}

// Where the time goes, for the systems whose page shows a video element: the medians of each
// stage over the values read (the medians of the stages need not add up to the whole's).
void PrintStages(const std::vector<Row>& rows) {
  bool any = false;
  for (const auto& r : rows) any = any || !r.stages.to_received.empty();
  if (!any) return;
  std::printf(
      "\nwhere the time goes (medians, ms): drawn -> last packet in the browser (capture, "
      "encoding, sending) -> handed to the compositor (jitter buffer, decoding) -> on the "
      "browser's screen; and from the hand-off to the page's animation frame that read it; the "
      "receiver's averages per frame from its statistics\n\n");
  std::printf(
      "| system | drawn -> received | -> presented | -> on screen | presented -> read in the page "
      "| decode | jitter buffer (target) | first packet -> decoded | assembly | presented/s | "
      "animation frames/s (unreadable) |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const auto& r : rows) {
    if (r.stages.to_received.empty()) continue;
    const Receiver rx = r.receiver.value_or(Receiver{});
    std::printf(
        "| %s | %.1f | %.1f | %.1f | %.1f | %.1f | %.1f (%.1f) | %.1f | %.1f | %.1f | %.1f (%.1f) "
        "|\n",
        r.system.c_str(), Percentile(r.stages.to_received, 0.5),
        Percentile(r.stages.to_presented, 0.5), Percentile(r.stages.to_shown, 0.5),
        Percentile(r.stages.to_read, 0.5), Percentile(r.stages.decode, 0.5), rx.jitter_buffer,
        rx.jitter_target, rx.processing, rx.assembly, r.stages.presented_rate,
        r.stages.animation_rate, r.stages.unreadable_rate);
  }
}

void Print(int width, int height, const std::string& content, int seconds,
           const std::vector<Row>& rows, const std::vector<std::string>& left_out,
           const std::string& load_before, bool goals) {
  std::printf("\n%dx%d, %s, %d s per system, on %ld cores (load average %s before, %s after)\n\n",
              width, height, content.c_str(), seconds, ::sysconf(_SC_NPROCESSORS_ONLN),
              load_before.c_str(), LoadAverage().c_str());
  std::printf(
      "| system | latency on screen, median / p90 / p99 (ms) | read in the page, median / p99 "
      "(ms) | shown/s | CPU (%% of a core) | X server | browser | system + X server | memory "
      "(MiB) | Mbit/s | median vs this | CPU + X server vs this |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  const Row* ours = nullptr;
  for (const auto& r : rows) {
    if (r.system == "this system") ours = &r;
  }
  for (const auto& r : rows) {
    const std::string latency =
        r.latency.empty() ? r.note
                          : fmt::format("{:.1f} / {:.1f} / {:.1f}", Percentile(r.latency, 0.5),
                                        Percentile(r.latency, 0.9), Percentile(r.latency, 0.99));
    std::string ratios = "| |";
    if (ours != nullptr && &r != ours) {
      ratios = fmt::format("{:.2f} x | {:.2f} x |",
                           r.latency.empty() || ours->latency.empty()
                               ? NAN
                               : Percentile(r.latency, 0.5) / Percentile(ours->latency, 0.5),
                           ours->cpu + ours->x_server > 0
                               ? (r.cpu + r.x_server) / (ours->cpu + ours->x_server)
                               : NAN);
    }
    const std::string cpu = r.cpu_parts.empty()
                                ? fmt::format("{:.1f}", 100 * r.cpu)
                                : fmt::format("{:.1f} ({})", 100 * r.cpu, r.cpu_parts);
    std::printf("| %s | %s | %.1f / %.1f | %.1f | %s | %.1f | %.1f | %.1f | %s | %.2f | %s\n",
                r.system.c_str(), latency.c_str(), Percentile(r.page_latency, 0.5),
                Percentile(r.page_latency, 0.99), r.shown_per_second, cpu.c_str(), 100 * r.x_server,
                100 * r.browser, 100 * (r.cpu + r.x_server), r.memory.c_str(), r.megabits,
                ratios.c_str());
  }
  for (const auto& note : left_out) std::printf("\nleft out: %s\n", note.c_str());
  PrintStages(rows);
  if (!goals || ours == nullptr || ours->latency.empty()) return;
  const double encode = EncodeMs(width, height);
  bool below_peers = true, p99_below_peers = true, cpu_at_or_below = true;
  for (const auto& r : rows) {
    if (&r == ours || r.latency.empty() || r.system.rfind("this system", 0) == 0) continue;
    if (Percentile(r.latency, 0.5) <= Percentile(ours->latency, 0.5)) below_peers = false;
    if (Percentile(r.latency, 0.99) <= Percentile(ours->latency, 0.99)) p99_below_peers = false;
    if (r.system.rfind("x11vnc", 0) == 0 && r.cpu + r.x_server < ours->cpu + ours->x_server)
      cpu_at_or_below = false;
  }
  std::printf(
      "\none frame's encode: %.1f ms; median below every peer's: %s; p99 below every peer's: %s; "
      "CPU with the X server's share at or below x11vnc's with its own: %s\n",
      encode, below_peers ? "yes" : "no", p99_below_peers ? "yes" : "no",
      cpu_at_or_below ? "yes" : "no");
}

// What the remote screen shows while the systems take their turns.
struct Content {
  std::string name;
  std::chrono::microseconds counter_period;  // zero: a still screen (the counter drawn once)
  bool block = true;                         // the block moving 30 times a second
  bool fast_block = false;                   // a second block moving 60 times a second
  bool scrolling = false;                    // the whole screen scrolling 30 times a second
  bool peers = false;                        // every peer, or x11vnc alone beside this system
  bool thirty = false;                       // this system also with 30 fps asked
};

// Scrolls the whole screen's backdrop (below the counter and the blocks) 30 times a second.
class BackdropScroller {
 public:
  BackdropScroller(const std::string& display, int width, int height)
      : scroller_(display, width, height), thread_([this] {
          auto next = std::chrono::steady_clock::now();
          while (!stop_) {
            scroller_.Step();
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~BackdropScroller() {
    stop_ = true;
    thread_.join();
  }

 private:
  bench::Scroller scroller_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

int Run(int seconds, int width, int height) {
  if (::geteuid() != 0) {
    std::printf("skipped: needs root\n");
    return 0;
  }
  g_reader = ReadFile(fs::path(g_self).parent_path() / "counter_reader.js");
  g_floor = fs::path(g_self).parent_path() / "compare_floor";
  if (g_reader.empty()) {
    std::printf("counter_reader.js is missing beside the benchmark\n");
    return 1;
  }
  fs::create_directories("/var/db/compare-home/run");
  fs::permissions("/var/db/compare-home/run", fs::perms(0700));
  g_width = width;
  g_height = height;
  // The browser shows its windows on a display of its own, each big enough for the whole
  // remote screen at its own size below the browser's bars (and the peers' pages around it).
  const int window_w = width + 64, window_h = height + 260;
  const auto browser_screen = platform::screen::testing::XvfbServer::Start(window_w, window_h);
  if (!browser_screen) {
    std::printf("skipped: Xvfb can't start at %dx%d for the browser\n", window_w, window_h);
    return 0;
  }
  g_screen = std::make_unique<bench::ScreenReader>(browser_screen->display());
  if (!g_screen->ok()) {
    std::printf("the browser's screen can't be read through shared memory\n");
    return 1;
  }
  ::setenv("TRD_VIEWER_SCREEN", browser_screen->display().c_str(), 1);
  ::setenv("TRD_VIEWER_WINDOW", fmt::format("{}x{}", window_w, window_h).c_str(), 1);
  World world;
  world.Install();
  world.viewer = std::make_unique<Viewer>();
  std::string why;
  if (!world.viewer->Start(&why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  world.xvfb = platform::screen::testing::XvfbServer::Start(width, height);
  if (!world.xvfb) {
    std::printf("skipped: Xvfb can't start at %dx%d\n", width, height);
    return 0;
  }
  g_x_server = world.xvfb->pid();
  g_browser = world.viewer->Driver().Pid();
  using namespace std::chrono;
  std::vector<Content> contents{{"the counter at 24 Hz beside the block at 30 Hz",
                                 microseconds(41667), true, false, false, true, true}};
  // The further rows at the smaller size, this system beside x11vnc.
  if (width <= 1280) {
    contents.push_back({"the counter at 30 Hz beside the block", microseconds(33333)});
    contents.push_back({"a second block at 60 Hz", microseconds(41667), true, true});
    contents.push_back({"full-screen scrolling", microseconds(41667), false, false, true});
    contents.push_back({"a still screen", microseconds(0), false});
  }
  // TRD_COMPARE_ROWS (row numbers from 1) and TRD_COMPARE_SYSTEMS ("this", "this30", "floor",
  // "x11vnc", "xpra") narrow a run to some rows and systems, for a look at one of them.
  const auto listed = [](const char* variable, const std::string& name) {
    const char* list = std::getenv(variable);
    if (list == nullptr || *list == '\0') return true;
    std::istringstream items(list);
    for (std::string item; std::getline(items, item, ',');)
      if (item == name) return true;
    return false;
  };
  bool forward = true;
  int row_number = 0;
  for (const Content& content : contents) {
    if (!listed("TRD_COMPARE_ROWS", std::to_string(++row_number))) continue;
    std::vector<Row> rows;
    std::vector<std::string> left_out;
    const std::string load_before = LoadAverage();
    {
      std::unique_ptr<BackdropScroller> scroll;
      if (content.scrolling)
        scroll = std::make_unique<BackdropScroller>(world.xvfb->display(), width, height);
      // A still screen's counter is drawn once and never again.
      ScreenCounter counter(
          world.xvfb->display(), width,
          content.counter_period.count() != 0 ? content.counter_period : hours(24),
          /*gray=*/true);
      std::unique_ptr<MovingBlock> block, fast;
      if (content.block)
        block = std::make_unique<MovingBlock>(world.xvfb->display(), width, height);
      if (content.fast_block) {
        fast = std::make_unique<MovingBlock>(world.xvfb->display(), width, height,
                                             microseconds(16667), 0.6);
      }
      using Turn = std::function<std::optional<Row>(std::string*)>;
      std::vector<Turn> turns;
      const auto add = [&](const std::string& name, bool wanted, Turn turn) {
        if (wanted && listed("TRD_COMPARE_SYSTEMS", name)) turns.push_back(std::move(turn));
      };
      add("this", true, [&](std::string*) { return ThisSystem(world, counter, seconds); });
      add("this30", content.thirty,
          [&](std::string*) { return ThisSystem(world, counter, seconds, 30); });
      add("floor", content.peers,
          [&](std::string* note) { return Floor(world, counter, seconds, note); });
      add("x11vnc", true, [&](std::string* note) { return Vnc(world, counter, seconds, note); });
      add("xpra", content.peers,
          [&](std::string* note) { return Xpra(world, counter, seconds, note); });
      if (!forward) std::reverse(turns.begin(), turns.end());
      forward = !forward;
      for (const Turn& turn : turns) {
        std::string note;
        if (auto row = turn(&note)) {
          rows.push_back(*row);
        } else {
          left_out.push_back(note.empty() ? "this system: no agent connected" : note);
        }
      }
    }
    Print(width, height, content.name, seconds, rows, left_out, load_before, content.peers);
  }
  world.xvfb.reset();
  world.viewer->Stop();
  g_screen.reset();
  return 0;
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // The table is read as it comes, line by line.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  trd::system_test::g_self = std::filesystem::canonical("/proc/self/exe");
  if (!trd::system_test::TakePrograms(argc, argv)) return 2;
  int width = 1920, height = 1080;
  if (argc > 5 && std::sscanf(argv[5], "%dx%d", &width, &height) != 2) return 2;
  return trd::system_test::Run(argc > 4 ? std::max(5, std::atoi(argv[4])) : 20, width, height);
}
