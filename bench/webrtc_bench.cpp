// WebRTC wrapper measurements against headless Chromium on loopback (in a
// private network namespace):
//  1. latency from pushing an access unit to its frame shown in the browser
//     (720p30; the page reads the counter drawn into each picture);
//  2. the wrapper's CPU per 1080p30 stream: pre-encoded access units are
//     pushed for a while and the process's CPU time is measured (encoding is
//     not counted; the browser runs in other processes).
// Usage: webrtc_bench [seconds per measurement, default 10]

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/connected_viewer.h"
#include "daemon/sessions/rtc_peer_connection.h"
#include "daemon/sessions/rtc_video_track.h"
#include "daemon/sessions/test_h264_source.h"
#include "daemon/sessions/test_viewer_driver.h"

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace trd::daemon::sessions;
using trd::bench::ConnectedViewer;

namespace {

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

void MeasureLatency(int seconds) {
  ConnectedViewer session;
  if (!session.Start(RtcH264Level::Level31)) return;
  testing::TestH264Source source(1280, 720, 30, 3000);
  std::map<uint32_t, int64_t> pushed;
  auto next = std::chrono::steady_clock::now();
  const auto end = next + std::chrono::seconds(seconds);
  for (uint32_t counter = 0; std::chrono::steady_clock::now() < end; ++counter) {
    auto frame = source.Encode(counter & 0xFFFF, session.keyframe_wanted.exchange(false));
    pushed[counter & 0xFFFF] = WallMs();
    session.track->TrySendFrame(frame);
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(500ms);
  auto frames = session.driver.Request({{"op", "frames"}}).as_array();
  std::vector<int64_t> latencies;
  for (auto& f : frames) {
    if (!f.at("valid").as_bool()) continue;
    auto it = pushed.find(uint32_t(f.at("counter").to_number<int64_t>()));
    if (it != pushed.end()) latencies.push_back(f.at("at").to_number<int64_t>() - it->second);
  }
  if (latencies.empty()) {
    std::printf("push-to-shown latency 720p30: no frame shown\n");
    return;
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) { return latencies[size_t(q * (latencies.size() - 1))]; };
  std::printf(
      "push-to-shown latency 720p30 over %zu frames: median %lld ms, p95 %lld ms, max %lld ms\n",
      latencies.size(), (long long)at(0.5), (long long)at(0.95), (long long)latencies.back());
}

void MeasureCpu(int seconds) {
  // Two seconds of 1080p at 6 Mbit/s, encoded before the measurement.
  testing::TestH264Source source(1920, 1080, 30, 6000);
  std::vector<std::vector<uint8_t>> units;
  size_t bytes = 0;
  for (uint32_t i = 0; i < 60; ++i) {
    units.push_back(source.Encode(i, i == 0));
    bytes += units.back().size();
  }
  ConnectedViewer session;
  if (!session.Start(RtcH264Level::Level40)) return;
  auto next = std::chrono::steady_clock::now();
  const auto start = next;
  const double cpu_start = CpuSeconds();
  size_t sent = 0, failed = 0;
  for (size_t i = 0; next - start < std::chrono::seconds(seconds); ++i) {
    // A keyframe request restarts the loop at its keyframe.
    if (session.keyframe_wanted.exchange(false)) i = 0;
    if (session.track->TrySendFrame(units[i % units.size()])) {
      ++sent;
    } else {
      ++failed;
    }
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  auto stats = session.driver.Request({{"op", "stats"}}).as_object();
  std::printf(
      "wrapper CPU for one 1080p30 stream (%.1f Mbit/s): %.1f %% of one core (%.2f s CPU in %.1f "
      "s; "
      "%zu units sent, %zu refused; the viewer decoded %lld frames)\n",
      bytes * 8 / 2.0 / 1e6, 100 * cpu / wall, cpu, wall, sent, failed,
      (long long)(stats.contains("framesDecoded") ? stats.at("framesDecoded").to_number<int64_t>()
                                                  : 0));
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  std::string error;
  if (!testing::EnterPrivateNetwork(&error)) {
    std::fprintf(stderr, "note: no private network (%s); using loopback only\n", error.c_str());
  }
  MeasureLatency(seconds);
  MeasureCpu(seconds);
  return 0;
}
