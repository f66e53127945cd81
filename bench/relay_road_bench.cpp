// The time from the operator's request on the page to the first picture it shows, through the
// whole road (tools/harness/relay_road.h): the page's key proof, the local relay over TLS, the
// installed daemon's admission, offer and answer, ICE and DTLS, the agent's first frame on a
// 1280x720 Xvfb console, decoded and presented by headless Chromium. Each run starts on the
// page (the key typed, the machine's Connect pressed) and ends at the first frame the video
// element presents, both on the page's own clock; the session is then left and the next run
// waits for the daemon to end it. Prints the first run (which binds the WebRTC engine) apart,
// then the median and spread of the others. Runs as root in private namespaces
// (bench/relay_road.sh).
// Usage: relay_road_bench <daemon> <agent> <trd-launchd> <indicator> <source> <node> [runs]
#include <cmath>
#include <cstdio>
#include <numeric>

#include "bench/bench_util.h"
#include "tools/harness/relay_road.h"

namespace trd::system_test {
namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;

// One request from the page, made once (the last session, left with the page's bye, has let
// the machine go before the daemon reads it); milliseconds to the first presented frame, or none.
std::optional<double> OneRun(Road& road) {
  OperatorPage& page = *road.page;
  const json::object quoted{{"device", road.device}, {"key", road.key}};
  const size_t mark = DaemonLog::Mark();
  page.Evaluate("(() => { const a = " + json::serialize(quoted) +
                "; const v = document.getElementById('screen');"
                " window.trdRun = { start: null, first: null };"
                " v.requestVideoFrameCallback((now) => { window.trdRun.first = now; });"
                " document.querySelector(`button[data-device-id=\"${a.device}\"]`).click();"
                " document.getElementById('access-key').value = a.key;"
                " window.trdRun.start = performance.now();"
                " document.querySelector('#key-form button[type=submit]').click();"
                " return true; })()");
  std::optional<double> took;
  std::string end;
  WaitUntil(
      [&] {
        const json::value run = page.Evaluate("window.trdRun");
        const json::object& r = run.as_object();
        if (r.at("first").is_number()) {
          took = r.at("first").to_number<double>() - r.at("start").to_number<double>();
        }
        const json::object state = page.State();
        if (Str(state, "phase") == "declined" || Str(state, "phase") == "ended") {
          end = Str(state, "endReason");
        }
        return took.has_value() || !end.empty();
      },
      kLong, 10ms);
  if (!took) return std::nullopt;
  page.Click("#disconnect");
  // The daemon has ended the session before the next request.
  DaemonLog::WaitFor("\\[402\\] The session ended: ", 1, mark);
  page.WaitState([](const json::object& s) { return s.at("session").is_null(); });
  return took;
}

int Run(Road& road, int runs) {
  std::string problem = road.Prepare(kWidth, kHeight);
  if (problem.empty()) problem = road.StartDaemon();
  if (problem.empty()) problem = road.Enroll();
  std::string unavailable;
  if (problem.empty()) problem = road.OpenPage(&unavailable);
  if (!unavailable.empty()) {
    std::printf("skipped: %s\n", unavailable.c_str());
    return 0;
  }
  if (!problem.empty()) {
    std::printf("skipped: %s\n", problem.c_str());
    return problem == "needs root" ? 0 : 1;
  }
  std::vector<double> times;
  std::optional<double> cold;
  int failed = 0;
  for (int i = 0; i < runs; ++i) {
    const std::optional<double> took = OneRun(road);
    if (!took) {
      ++failed;
      continue;
    }
    if (!cold) {
      cold = *took;
    } else {
      times.push_back(*took);
    }
  }
  if (!cold) {
    std::printf("no run showed a picture\n%s\n", road.Tail().c_str());
    return 1;
  }
  std::printf(
      "Request to first frame, page to page through the relay and the daemon "
      "(1280x720):\n");
  std::printf("  first run: %.0f ms\n", *cold);
  if (!times.empty()) {
    const double mean = std::accumulate(times.begin(), times.end(), 0.0) / times.size();
    double square = 0;
    for (double t : times) square += (t - mean) * (t - mean);
    std::printf(
        "  next %zu runs: median %.0f ms, min %.0f, p90 %.0f, max %.0f, standard deviation "
        "%.0f ms\n",
        times.size(), bench::Percentile(times, 0.5), bench::Percentile(times, 0),
        bench::Percentile(times, 0.9), bench::Percentile(times, 1),
        std::sqrt(square / static_cast<double>(times.size())));
  }
  if (failed) std::printf("  %d run(s) showed no picture\n", failed);
  return failed ? 1 : 0;
}

}  // namespace
}  // namespace trd::system_test

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  if (!trd::system_test::Road::TakePrograms(argc, argv)) return 2;
  const int runs = argc > 7 ? std::max(2, std::atoi(argv[7])) : 11;
  auto road = std::make_unique<trd::system_test::Road>();
  const int rc = trd::system_test::Run(*road, runs);
  if (road->page) road->page->Stop();
  road.reset();
  return rc;
}
