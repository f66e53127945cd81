// Bench code: one peer connection of the wrapper with the test viewer page in headless
// Chromium, connected over loopback; the viewer's keyframe requests set a flag.
#pragma once

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/sessions/rtc_peer_connection.h"
#include "daemon/sessions/rtc_video_track.h"
#include "daemon/sessions/test_viewer_driver.h"

namespace trd::bench {

using namespace std::chrono_literals;
using namespace trd::daemon::sessions;
namespace json = boost::json;

// One connected session with the page; keyframe requests set a flag.
struct ConnectedViewer {
  testing::TestViewerDriver driver;
  std::shared_ptr<RtcPeerConnection> pc;
  std::shared_ptr<RtcVideoTrack> track;
  std::vector<std::shared_ptr<RtcDataChannel>> channels;
  std::vector<std::thread> pumps;
  std::atomic<bool> connected{false};
  std::atomic<bool> keyframe_wanted{false};
  std::mutex mutex;
  bool answered = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> pending;

  bool Start(RtcH264Level level) {
    std::string why;
    if (!driver.Start(&why)) {
      std::fprintf(stderr, "skipped: %s\n", why.c_str());
      return false;
    }
    driver.OnEvent([this](const json::object& e) {
      if (e.at("ev") != "candidate") return;
      std::lock_guard lock(mutex);
      std::string c(e.at("candidate").as_string());
      std::optional<std::string> mid;
      if (e.at("mid").is_string()) mid = std::string(e.at("mid").as_string());
      if (answered) {
        pc->AddRemoteCandidate(c, mid);
      } else {
        pending.emplace_back(c, mid);
      }
    });
    RtcPeerOptions options;
    options.LocalAddresses = {"127.0.0.1"};
    pc = RtcPeerConnection::Create({}, options);
    track = RtcVideoTrack::Add(*pc, 0x2222, 96, "video", "tovan-remote-desktop", true, level);
    for (const char* label : {"control", "input", "clipboard"}) {
      channels.push_back(pc->CreateDataChannel(label));
    }
    pumps.emplace_back([this] {
      while (!pc->Events().AtEnd()) {
        auto e = pc->Events().Read(200ms);
        if (!e) continue;
        if (auto* d = std::get_if<RtcLocalDescription>(&*e)) {
          auto answer = driver.Request({{"op", "offer"}, {"sdp", d->Sdp}});
          pc->SetRemoteDescription(std::string(answer.as_string()), "answer");
          std::lock_guard lock(mutex);
          answered = true;
          for (auto& [c, m] : pending) pc->AddRemoteCandidate(c, m);
        } else if (auto* c = std::get_if<RtcLocalCandidate>(&*e)) {
          json::object r{{"op", "candidate"}, {"candidate", c->Candidate}};
          r["mid"] = c->Mid ? json::value(*c->Mid) : json::value(nullptr);
          driver.Request(std::move(r));
        } else if (auto* s = std::get_if<RtcStateChanged>(&*e)) {
          if (s->State == RtcState::Connected) connected = true;
        }
      }
    });
    pumps.emplace_back([this] {
      while (!track->Events().AtEnd()) {
        auto e = track->Events().Read(200ms);
        if (e && std::holds_alternative<RtcKeyframeRequested>(*e)) keyframe_wanted = true;
      }
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!connected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    if (!connected) std::fprintf(stderr, "the connection didn't reach connected\n");
    return connected;
  }

  ~ConnectedViewer() {
    for (auto& c : channels) c->Dispose();
    if (track) track->Dispose();
    if (pc) pc->Dispose();
    for (auto& p : pumps) p.join();
    driver.Stop();
  }
};

}  // namespace trd::bench
