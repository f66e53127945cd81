// The daemon's own cost per access unit, from the agent's frame entering the daemon's sinks to
// the viewer's track having sent it: 1080p30 access units go through the composite of the six
// agent message sinks (the video relay attached to a real track connected to headless Chromium
// on loopback, the clipboard relay, the Ctrl-Alt-Del sender, the input relay, the console view
// audit, the Stop Sharing sink) on the daemon's executor, each timed from the call to its
// completion. Prints the 50th and 99th percentile (target: under 0.1 ms at the 99th).
// Usage: viewer_relay_bench [seconds, default 10]

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/connected_viewer.h"
#include "daemon/sessions/clipboard_relay.h"
#include "daemon/sessions/ctrl_alt_del_sender.h"
#include "daemon/sessions/input_relay.h"
#include "daemon/sessions/test_h264_source.h"
#include "daemon/sessions/video_relay.h"
#include "daemon/supervision/local_stop_and_close.h"
#include "daemon/support/session_audit.h"
#include "daemon/support/testing/recording_audit_trail.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace trd::daemon;
namespace pb = ::tovanremotedesktop::ipc::v1;

namespace {

// The viewer's track, seen by the relay; counts what the engine refused.
class CountingSender final : public sessions::IVideoSender {
 public:
  explicit CountingSender(std::shared_ptr<sessions::RtcVideoTrack> track)
      : track_(std::move(track)) {}
  bool TrySendFrame(std::span<const uint8_t> unit) override {
    const auto start = std::chrono::steady_clock::now();
    const bool sent = track_->TrySendFrame(unit);
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    refused += !sent;
    return sent;
  }
  size_t refused = 0;
  std::vector<double> micros;  // the track's own send

 private:
  std::shared_ptr<sessions::RtcVideoTrack> track_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  std::string error;
  if (!sessions::testing::EnterPrivateNetwork(&error)) {
    std::fprintf(stderr, "note: no private network (%s); using loopback only\n", error.c_str());
  }
  // Two seconds of 1080p at 6 Mbit/s, encoded before the measurement.
  sessions::testing::TestH264Source source(1920, 1080, 30, 6000);
  std::vector<pb::HelperToService> frames;
  for (uint32_t i = 0; i < 60; ++i) {
    const std::vector<uint8_t> unit = source.Encode(i, i == 0);
    pb::HelperToService m;
    m.mutable_video_frame()->set_keyframe(i == 0);
    m.mutable_video_frame()->set_access_unit(std::string(unit.begin(), unit.end()));
    frames.push_back(std::move(m));
  }

  trd::bench::ConnectedViewer viewer;
  if (!viewer.Start(sessions::RtcH264Level::Level40)) return 0;

  // The daemon's sinks, in their order, over a real agent link.
  asio::thread_pool pool(4);
  auto link = std::make_shared<supervision::HelperLink>(pool.get_executor());
  auto reader = link->Attach(7);
  auto clock = std::make_shared<host::ManualClock>();
  auto registry = std::make_shared<remote::ActiveSessions>(clock);
  auto trail = std::make_shared<support::testing::RecordingAuditTrail>();
  auto video = std::make_shared<sessions::VideoRelay>(link);
  auto clipboard = std::make_shared<sessions::ClipboardRelay>();
  auto gate = std::make_shared<sessions::ConsoleInputGate>(
      [] { return remote::ConsoleUser::SignedIn(501, 7); });
  auto input = std::make_shared<sessions::InputRelay>(link, gate);
  auto local = std::make_shared<supervision::LocalStopAndClose>(registry, trail, nullptr, nullptr);
  supervision::CompositeHelperSink sinks(
      {video, clipboard, std::make_shared<sessions::CtrlAltDelSender>(), input,
       std::make_shared<support::ConsoleViewAudit>(registry, trail),
       std::make_shared<supervision::UserStoppedSharingSink>(local)});
  auto sender = std::make_shared<CountingSender>(viewer.track);
  auto controller = std::make_shared<sessions::BitrateController>(
      4'000'000, 8'000'000, 30,
      sessions::BitrateTunings::Uniform(sessions::BitrateTuning::Responsive()));
  video->Attach(std::make_shared<remote::AccountHandoff>(nullptr), sender, controller, nullptr,
                nullptr);
  const supervision::ConsoleView view{pb::INPUT_DESKTOP_DEFAULT,
                                      remote::ConsoleOwner::SignedIn("ACCOUNT")};

  std::vector<double> micros;
  auto run = [&]() -> asio::awaitable<void> {
    auto next = std::chrono::steady_clock::now();
    const auto end = next + std::chrono::seconds(seconds);
    for (size_t i = 0; std::chrono::steady_clock::now() < end; ++i) {
      // A keyframe request restarts the loop at its keyframe.
      if (viewer.keyframe_wanted.exchange(false)) i = 0;
      const pb::HelperToService& frame = frames[i % frames.size()];
      const auto start = std::chrono::steady_clock::now();
      co_await sinks.OnHelperMessageAsync(frame, view);
      micros.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      next += 33333us;
      std::this_thread::sleep_until(next);
    }
  };
  asio::co_spawn(pool, run(), asio::use_future).get();
  video->Detach();
  link->Detach(reader);

  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[size_t(q * double(micros.size() - 1))]; };
  std::sort(sender->micros.begin(), sender->micros.end());
  auto track_at = [&](double q) {
    return sender->micros[size_t(q * double(sender->micros.size() - 1))];
  };
  std::printf(
      "daemon cost per 1080p30 access unit, agent frame to track send, over %zu units: "
      "p50 %.1f us, p99 %.1f us, max %.1f us (target p99 < 100 us); of it the track's own send "
      "p50 %.1f us, p99 %.1f us; %zu refused by the engine\n",
      micros.size(), at(0.5), at(0.99), micros.back(), track_at(0.5), track_at(0.99),
      sender->refused);
  pool.join();
  return 0;
}
