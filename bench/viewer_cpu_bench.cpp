// The CPU that one 1080p30 viewer costs the daemon and the agent together: the test host (the
// daemon's own composition with a test signalling part) and the real agent on a 1920x1080 Xvfb
// display, headless Chromium viewing a screen that changes every frame (a counter and a moving
// block), measured from the processes' CPU times over a stretch of streaming. Prints the share
// of one core for each and for both (target: under one core). Runs as root in a private mount
// namespace (viewer_cpu.sh).
// Usage: viewer_cpu_bench <test host> <agent> <trd-launchd> [seconds, default 20]
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "tools/harness/viewer_harness.h"

namespace trd::system_test {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

int Run(int seconds) {
  if (::geteuid() != 0) {
    std::printf("skipped: needs root\n");
    return 0;
  }
  World world;
  world.Install();
  world.xvfb = platform::screen::testing::XvfbServer::Start(kWidth, kHeight);
  if (!world.xvfb) {
    std::printf("skipped: Xvfb can't start\n");
    return 0;
  }
  world.counter = std::make_unique<ScreenCounter>(world.xvfb->display(), kWidth);
  MovingBlock block(world.xvfb->display(), kWidth, kHeight);
  world.viewer = std::make_unique<Viewer>();
  std::string why;
  if (!world.viewer->Start(&why)) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  SignIn(std::pair{65534u, 901}, world.xvfb->display());
  world.host = std::make_unique<TestHost>();
  world.host->Start();
  if (!DaemonLog::WaitFor("HelperSupervisorService\\[508\\]")) {
    std::printf("no agent connected\n");
    return 1;
  }
  Session session(world, {"view"});
  session.Connect();
  // Streaming settles: the encoder runs at the viewer's rate.
  session.Frames([](const auto& f) { return f.size() >= 60; });

  const std::string log = ReadFile(kLog);
  std::smatch found;
  std::regex_search(log, found,
                    std::regex("HelperSupervisorService\\[508\\] Session helper ([0-9]+)"));
  const pid_t agent = std::stoi(found[1]);
  const pid_t daemon = world.host->Pid();
  auto& driver = world.viewer->Driver();
  const int64_t decoded_before =
      driver.Request({{"op", "stats"}}).as_object().at("framesDecoded").to_number<int64_t>();
  const double daemon_before = CpuSeconds(daemon), agent_before = CpuSeconds(agent);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double daemon_cpu = CpuSeconds(daemon) - daemon_before;
  const double agent_cpu = CpuSeconds(agent) - agent_before;
  const int64_t decoded =
      driver.Request({{"op", "stats"}}).as_object().at("framesDecoded").to_number<int64_t>() -
      decoded_before;
  std::printf(
      "CPU per 1080p30 viewer over %.1f s (%.1f frames/s decoded by the viewer): daemon %.1f %%, "
      "agent %.1f %%, together %.1f %% of one core (target < 100 %%)\n",
      wall, decoded / wall, 100 * daemon_cpu / wall, 100 * agent_cpu / wall,
      100 * (daemon_cpu + agent_cpu) / wall);
  world.host->Stop();
  return 0;
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!trd::system_test::TakePrograms(argc, argv)) return 2;
  return trd::system_test::Run(argc > 4 ? std::max(5, std::atoi(argv[4])) : 20);
}
