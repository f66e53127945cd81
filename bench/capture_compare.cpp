// The agent's capture chain beside ffmpeg (x11grab + libx264) and GStreamer
// (ximagesrc + x264enc) on one Xvfb screen with one moving content, each in a
// process of its own, at 640x480, 1280x720, 1920x1080 and 2560x1440 (streamed
// at 1920x1080 by all three). Settings are matched: 30 fps, NV12, Constrained
// Baseline, the same bitrate and rate cap, no periodic key frame, the same
// sliced encoder threads (one slice per thread, by the streamed size). Each one's CPU is its whole
// process plus what the X server spends beyond drawing the content alone (its copies for that
// capturer), as a share of one core; the median of the runs is printed with the ratios.
//
// run: build/<tree>/bench/capture_compare [seconds per measurement, 10] [runs, 3]
//
// "Agent" is the agent's own chain as the user-session agent composes it:
// the X11 display stream, the screen-capture frame source, the video pipeline
// with its encoder, and the outbox whose writer frames each message as for
// the daemon's socket (written to /dev/null here). A last row measures it on
// a static 1920x1080 screen.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/display_stream.h"
#include "agent/capture/screen_capture_frame_source.h"
#include "agent/capture/system_power_assertion.h"
#include "agent/capture/testing/capture_fakes.h"
#include "agent/capture/video_pipeline.h"
#include "agent/capture/video_toolbox_encoder.h"
#include "agent/shared/helper_health_state.h"
#include "agent/shared/helper_outbox.h"
#include "agent/shared/proto_codec.h"
#include "bench/bench_util.h"
#include "ipc/message_framing.h"
#include "ipc/shared_limits.h"
#include "platform/encoder/x264_parameters.h"
#include "platform/power/power_assertions.h"
#include "platform/screen/testing/xvfb.h"
#include "platform/screen/x11_screen_capture.h"

namespace {

using namespace trd;
using namespace std::chrono_literals;

std::string self_path;

pid_t Spawn(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

void End(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(100ms);
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
}

// The moving content: a scroll step 30 times a second.
int RunMover(const std::string& display, int width, int height) {
  bench::Scroller scroller(display, width, height);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto next = std::chrono::steady_clock::now();
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) < 0) {
    scroller.Step();
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  return 0;
}

// The agent's chain until SIGTERM.
int RunAgent(const std::string& display, uint32_t bitrate) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  agent::capture::testing::TestLog log;
  auto captureQueue =
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.capture");
  auto screen = std::make_shared<platform::screen::X11ScreenCapture>(display);
  auto stream =
      std::make_shared<agent::capture::SystemScreenStream>(screen, captureQueue, log.log());
  auto power = std::make_shared<agent::capture::SystemPowerAssertion>(
      std::make_shared<platform::power::RecordingPowerAssertions>(), log.log());
  auto frames = agent::capture::ScreenCaptureFrameSource::Make(
      stream, power, std::make_shared<agent::shared::UptimeDeadlineScheduler>(captureQueue),
      agent::shared::StaticFrameRepeat(ipc::CaptureLimits::frameWait), log.log());
  auto outbox = std::make_shared<agent::shared::HelperOutbox>();
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  std::thread writer([&] {
    while (auto message = outbox->next()) {
      auto frame = ipc::MessageFraming::frame(agent::shared::ProtoCodec::encode(*message),
                                              ipc::IpcLimits::helperToServiceMaxBytes);
      if (write(sink, frame.data(), frame.size()) < 0) break;
    }
  });
  auto videoQueue = std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.video");
  auto teardown =
      std::make_shared<base::SerialQueue>("com.qk.vrx.remote-desktop.agent.video-teardown");
  auto pipeline = agent::capture::VideoPipeline::Make(
      frames,
      [&log](const agent::capture::EncoderConfiguration& c) {
        return agent::capture::VideoToolboxEncoder::Make(c, log.log());
      },
      outbox, std::make_shared<agent::shared::HelperHealthState>(),
      std::make_shared<agent::capture::QueueWork>(videoQueue),
      std::make_shared<agent::capture::QueueWork>(teardown),
      std::make_shared<agent::shared::UptimeDeadlineScheduler>(videoQueue), log.log());
  pipeline->start({bitrate, 30});
  int signal = 0;
  sigwait(&set, &signal);
  outbox->close();
  writer.join();
  std::_Exit(0);
}

uint32_t BitrateFor(int width) {
  return width >= 1920 ? 6'000'000 : width >= 1280 ? 4'000'000 : 2'000'000;
}

std::vector<std::string> Command(const std::string& who, const std::string& display, int width,
                                 int height) {
  const int out_width = std::min(width, 1920);
  const int out_height = width > 1920 ? height * 1920 / width : height;
  const uint32_t bitrate = BitrateFor(out_width);
  const std::string kbit = std::to_string(bitrate / 1000);
  const std::string cap = std::to_string(bitrate * 3 / 2 / 1000);  // 1.5 x, over one second
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  const std::string out = std::to_string(out_width) + ":" + std::to_string(out_height);
  const std::string threads =
      std::to_string(platform::encoder::EncoderThreads(out_width, out_height));
  const bool sliced = platform::encoder::EncoderThreads(out_width, out_height) > 1;
  if (who == "agent") return {self_path, "--agent", display, std::to_string(bitrate)};
  if (who == "ffmpeg") {
    std::string filters = "format=nv12";
    if (out_width != width) filters = "scale=" + out + ":flags=bilinear," + filters;
    return {"ffmpeg",
            "-nostdin",
            "-loglevel",
            "fatal",
            "-f",
            "x11grab",
            "-draw_mouse",
            "1",
            "-framerate",
            "30",
            "-video_size",
            size,
            "-i",
            display,
            "-vf",
            filters,
            "-c:v",
            "libx264",
            "-preset",
            "superfast",
            "-tune",
            "zerolatency",
            "-profile:v",
            "baseline",
            "-threads",
            threads,
            "-b:v",
            kbit + "k",
            "-maxrate",
            cap + "k",
            "-bufsize",
            cap + "k",
            "-x264-params",
            "keyint=infinite:scenecut=0:sliced-threads=" + std::string(sliced ? "1" : "0") +
                ":slices=" + threads,
            "-f",
            "null",
            "-"};
  }
  // GStreamer: its converter and scaler on one thread, as the agent's.
  std::string pipeline = "ximagesrc display-name=" + display +
                         " show-pointer=true use-damage=false ! video/x-raw,framerate=30/1 ! "
                         "videoconvert n-threads=1 ! ";
  if (out_width != width) pipeline += "videoscale method=bilinear n-threads=1 ! ";
  pipeline += "video/x-raw,format=NV12,width=" + std::to_string(out_width) +
              ",height=" + std::to_string(out_height) +
              " ! x264enc speed-preset=superfast tune=zerolatency threads=" + threads +
              " sliced-threads=" + (sliced ? "true" : "false") + " bitrate=" + kbit +
              " vbv-buf-capacity=1500 key-int-max=2147483647 "
              "option-string=\"scenecut=0:vbv-maxrate=" +
              cap + ":slices=" + threads +
              "\" ! "
              "video/x-h264,profile=constrained-baseline ! fakesink sync=false";
  return {"sh", "-c", "exec gst-launch-1.0 -q " + pipeline};
}

struct Measurement {
  double process = 0, server = 0;  // share of one core
};

// Runs `who` (nobody for the server's own baseline) and measures it.
Measurement Measure(const std::string& who, const platform::screen::testing::XvfbServer& server,
                    int width, int height, int seconds) {
  pid_t pid = who.empty() ? 0 : Spawn(Command(who, server.display(), width, height));
  std::this_thread::sleep_for(2s);  // start-up and warm-up
  const double p0 = pid ? bench::ProcessCpuSeconds(pid) : 0;
  const double x0 = bench::ProcessCpuSeconds(server.pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double p1 = pid ? bench::ProcessCpuSeconds(pid) : 0;
  const double x1 = bench::ProcessCpuSeconds(server.pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int status = 0;
  if (pid && waitpid(pid, &status, WNOHANG) != 0) {
    std::fprintf(stderr, "%s ended early (status %d)\n", who.c_str(), status);
    std::exit(1);
  }
  End(pid);
  return {(p1 - p0) / wall, (x1 - x0) / wall};
}

double Median(std::vector<double> v) { return bench::Percentile(std::move(v), 0.5); }

void Compare(int width, int height, bool moving, int seconds, int runs) {
  auto server = platform::screen::testing::XvfbServer::Start(width, height);
  if (!server) {
    std::fprintf(stderr, "Xvfb did not start\n");
    std::exit(1);
  }
  pid_t mover = moving ? Spawn({self_path, "--mover", server->display(), std::to_string(width),
                                std::to_string(height)})
                       : 0;
  const std::vector<std::string> who = moving ? std::vector<std::string>{"agent", "ffmpeg", "gst"}
                                              : std::vector<std::string>{"agent"};
  std::map<std::string, std::vector<double>> total, process, share;
  for (int run = 0; run < runs; ++run) {
    const Measurement alone = Measure("", *server, width, height, seconds);
    for (const std::string& w : who) {
      const Measurement m = Measure(w, *server, width, height, seconds);
      const double server_share = std::max(0.0, m.server - alone.server);
      process[w].push_back(m.process);
      share[w].push_back(server_share);
      total[w].push_back(m.process + server_share);
    }
  }
  End(mover);
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (!moving) {
    std::printf("| %s static | %.1f %% (%.1f + %.1f) | | | | |\n", size.c_str(),
                100 * Median(total["agent"]), 100 * Median(process["agent"]),
                100 * Median(share["agent"]));
    return;
  }
  auto cell = [&](const std::string& w) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.1f %% (%.1f + %.1f)", 100 * Median(total[w]),
                  100 * Median(process[w]), 100 * Median(share[w]));
    return std::string(text);
  };
  std::printf("| %s | %s | %s | %s | %.2f | %.2f |\n", size.c_str(), cell("agent").c_str(),
              cell("ffmpeg").c_str(), cell("gst").c_str(),
              Median(total["agent"]) / Median(total["ffmpeg"]),
              Median(total["agent"]) / Median(total["gst"]));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  self_path = "/proc/self/exe";
  char resolved[4096];
  if (ssize_t n = readlink("/proc/self/exe", resolved, sizeof(resolved) - 1); n > 0) {
    resolved[n] = 0;
    self_path = resolved;
  }
  if (argc >= 5 && std::string(argv[1]) == "--mover")
    return RunMover(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (argc >= 4 && std::string(argv[1]) == "--agent")
    return RunAgent(argv[2], static_cast<uint32_t>(std::atoll(argv[3])));
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::printf(
      "CPU as a share of one core, median of %d runs of %d s: the whole process plus the "
      "X server's share\n\n",
      runs, seconds);
  std::printf("| screen | agent | ffmpeg | GStreamer | agent / ffmpeg | agent / GStreamer |\n");
  std::printf("|---|---|---|---|---|---|\n");
  std::fflush(stdout);
  for (auto [w, h] :
       {std::pair{640, 480}, std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{2560, 1440}})
    Compare(w, h, true, seconds, runs);
  Compare(1920, 1080, false, seconds, runs);
  return 0;
}
