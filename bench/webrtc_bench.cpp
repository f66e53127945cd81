// WebRTC wrapper measurements against headless Chromium on loopback (in a
// private network namespace):
//  1. latency from pushing an access unit to its frame shown in the browser
//     (720p30; the page reads the counter drawn into each picture);
//  2. the sender's CPU per 1080p30 stream: pre-encoded access units are
//     pushed for a while and the process's CPU time is measured (encoding is
//     not counted; the browser runs in other processes). The wrapper is
//     measured beside a bare appsrc ! rtph264pay ! webrtcbin chain fed the
//     same units, alone and with what the wrapper's connections also carry
//     (three data channels and retransmission on request), in turns, and the
//     medians are printed.
// Usage: webrtc_bench [seconds per measurement, default 10] [turns, default 3]

// The engine's WebRTC library says its interface may still change.
#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/connected_viewer.h"
#include "daemon/sessions/rtc_engine.h"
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

// A sender under measurement: connected to its own page, it takes access units.
class Sender {
 public:
  virtual ~Sender() = default;
  virtual bool Send(const std::vector<uint8_t>& unit) = 0;
  virtual bool KeyframeWanted() = 0;
  virtual testing::TestViewerDriver& Driver() = 0;
};

class WrapperSender final : public Sender {
 public:
  bool Start() { return session_.Start(RtcH264Level::Level40); }
  bool Send(const std::vector<uint8_t>& unit) override {
    return session_.track->TrySendFrame(unit);
  }
  bool KeyframeWanted() override { return session_.keyframe_wanted.exchange(false); }
  testing::TestViewerDriver& Driver() override { return session_.driver; }

 private:
  ConnectedViewer session_;
};

// appsrc ! rtph264pay ! webrtcbin with the wrapper's payloader settings and
// nothing else of the wrapper's; `extras` adds the wrapper's three data
// channels and retransmission on request.
class BareSender final : public Sender {
 public:
  explicit BareSender(bool extras) : extras_(extras) {}

  bool Start() {
    std::string why;
    if (!driver_.Start(&why)) {
      std::fprintf(stderr, "skipped: %s\n", why.c_str());
      return false;
    }
    driver_.OnEvent([this](const json::object& e) {
      if (e.at("ev") != "candidate") return;
      std::lock_guard lock(mutex_);
      remote_.emplace_back(e.at("candidate").as_string().c_str());
      changed_.notify_all();
    });
    RtcEngine::Bind();
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "webrtcbin name=webrtc bundle-policy=max-bundle "
        "appsrc name=source is-live=true format=time do-timestamp=false "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,"
        "level=(string)4 ! rtph264pay pt=96 mtu=1200 config-interval=-1 "
        "aggregate-mode=zero-latency ! "
        "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000 ! webrtc.",
        &error);
    if (pipeline_ == nullptr) {
      std::fprintf(stderr, "bare chain: %s\n", error ? error->message : "no pipeline");
      if (error) g_error_free(error);
      return false;
    }
    webrtc_ = gst_bin_get_by_name(GST_BIN(pipeline_), "webrtc");
    source_ = gst_bin_get_by_name(GST_BIN(pipeline_), "source");
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(OnIceCandidate), this);
    // Only loopback is there; the ICE agent leaves it out unless told.
    GstWebRTCICE* ice = nullptr;
    g_object_get(webrtc_, "ice-agent", &ice, nullptr);
    if (ice) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
      gst_object_unref(ice);
    }
    g_signal_connect(webrtc_, "on-new-transceiver", G_CALLBACK(OnNewTransceiver), this);
    gst_element_set_state(pipeline_, GST_STATE_READY);
    if (extras_) {
      for (const char* label : {"control", "input", "clipboard"}) {
        GstWebRTCDataChannel* channel = nullptr;
        g_signal_emit_by_name(webrtc_, "create-data-channel", label, nullptr, &channel);
        if (channel) channels_.push_back(channel);
      }
    }
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr,
                          gst_promise_new_with_change_func(OnOffer, this, nullptr));
    // Signalling: the offer to the page, then candidates both ways until
    // the connection is up.
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 20s, [&] { return offer_.has_value(); })) {
      std::fprintf(stderr, "the bare chain made no offer\n");
      return false;
    }
    const std::string offer = *offer_;
    lock.unlock();
    // The one media section's mid names the candidates for the page.
    std::string mid = "0";
    if (size_t at = offer.find("a=mid:"); at != std::string::npos)
      mid = offer.substr(at + 6, offer.find_first_of("\r\n", at) - at - 6);
    const std::string answer(driver_.Request({{"op", "offer"}, {"sdp", offer}}).as_string());
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(answer.c_str(), &sdp);
    GstWebRTCSessionDescription* description =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
    g_signal_emit_by_name(webrtc_, "set-remote-description", description, nullptr);
    gst_webrtc_session_description_free(description);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    size_t remote_added = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      lock.lock();
      std::vector<std::pair<guint, std::string>> local = std::move(local_);
      local_.clear();
      std::vector<std::string> remote(remote_.begin() + remote_added, remote_.end());
      remote_added = remote_.size();
      lock.unlock();
      for (auto& [mline, candidate] : local)
        driver_.Request({{"op", "candidate"}, {"candidate", candidate}, {"mid", mid}});
      for (auto& candidate : remote)
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
      GstWebRTCPeerConnectionState state;
      g_object_get(webrtc_, "connection-state", &state, nullptr);
      if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) return true;
      std::this_thread::sleep_for(50ms);
    }
    std::fprintf(stderr, "the bare chain didn't reach connected\n");
    return false;
  }

  ~BareSender() override {
    if (pipeline_) gst_element_set_state(pipeline_, GST_STATE_NULL);
    for (GstWebRTCDataChannel* channel : channels_) g_object_unref(channel);
    if (source_) gst_object_unref(source_);
    if (webrtc_) gst_object_unref(webrtc_);
    if (pipeline_) gst_object_unref(pipeline_);
    driver_.Stop();
  }

  bool Send(const std::vector<uint8_t>& unit) override {
    GstClock* clock = gst_element_get_clock(pipeline_);
    if (clock == nullptr) return false;
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(pipeline_);
    gst_object_unref(clock);
    GstBuffer* buffer = gst_buffer_new_memdup(unit.data(), unit.size());
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = now;
    return gst_app_src_push_buffer(GST_APP_SRC(source_), buffer) == GST_FLOW_OK;
  }
  // Keyframe requests are not followed: the units repeat their keyframe
  // every two seconds.
  bool KeyframeWanted() override { return false; }
  testing::TestViewerDriver& Driver() override { return driver_; }

 private:
  static void OnOffer(GstPromise* promise, gpointer data) {
    auto* self = static_cast<BareSender*>(data);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &offer, nullptr);
    gst_promise_unref(promise);
    g_signal_emit_by_name(self->webrtc_, "set-local-description", offer, nullptr);
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    gst_webrtc_session_description_free(offer);
    std::lock_guard lock(self->mutex_);
    self->offer_ = text;
    g_free(text);
    self->changed_.notify_all();
  }
  static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<BareSender*>(data);
    std::lock_guard lock(self->mutex_);
    self->local_.emplace_back(mline, candidate);
  }
  static void OnNewTransceiver(GstElement*, GstWebRTCRTPTransceiver* transceiver, gpointer data) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
    if (static_cast<BareSender*>(data)->extras_)
      g_object_set(transceiver, "do-nack", TRUE, nullptr);
  }

  const bool extras_;
  testing::TestViewerDriver driver_;
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstElement* source_ = nullptr;
  std::vector<GstWebRTCDataChannel*> channels_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> offer_;
  std::vector<std::pair<guint, std::string>> local_;
  std::vector<std::string> remote_;
};

// Pushes `units` at 30 per second for `seconds`; the process's CPU over that
// time as a share of one core, or nothing when the viewer decoded nothing.
std::optional<double> MeasureSender(Sender& sender, const std::vector<std::vector<uint8_t>>& units,
                                    int seconds) {
  auto next = std::chrono::steady_clock::now();
  const auto start = next;
  const double cpu_start = CpuSeconds();
  size_t refused = 0;
  for (size_t i = 0; next - start < std::chrono::seconds(seconds); ++i) {
    // A keyframe request restarts the loop at its keyframe.
    if (sender.KeyframeWanted()) i = 0;
    if (!sender.Send(units[i % units.size()])) ++refused;
    next += 33333us;
    std::this_thread::sleep_until(next);
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = CpuSeconds() - cpu_start;
  auto stats = sender.Driver().Request({{"op", "stats"}}).as_object();
  const int64_t decoded =
      stats.contains("framesDecoded") ? stats.at("framesDecoded").to_number<int64_t>() : 0;
  if (refused > 0 || decoded == 0) {
    std::fprintf(stderr, "%zu units refused, %lld frames decoded\n", refused, (long long)decoded);
    return std::nullopt;
  }
  return cpu / wall;
}

void MeasureCpu(int seconds, int turns) {
  // Two seconds of 1080p at 6 Mbit/s, encoded before the measurement.
  testing::TestH264Source source(1920, 1080, 30, 6000);
  std::vector<std::vector<uint8_t>> units;
  size_t bytes = 0;
  for (uint32_t i = 0; i < 60; ++i) {
    units.push_back(source.Encode(i, i == 0));
    bytes += units.back().size();
  }
  const char* names[] = {"wrapper", "bare chain", "bare chain with channels and NACK"};
  std::vector<double> shares[3];
  for (int turn = 0; turn < turns; ++turn) {
    for (int kind = 0; kind < 3; ++kind) {
      std::optional<double> share;
      if (kind == 0) {
        WrapperSender sender;
        if (sender.Start()) share = MeasureSender(sender, units, seconds);
      } else {
        BareSender sender(kind == 2);
        if (sender.Start()) share = MeasureSender(sender, units, seconds);
      }
      if (!share) {
        std::printf("%s: no measurement\n", names[kind]);
        return;
      }
      shares[kind].push_back(*share);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("sender CPU for one 1080p30 stream (%.1f Mbit/s), median of %d turns of %d s:\n",
              bytes * 8 / 2.0 / 1e6, turns, seconds);
  const double bare = median(shares[1]);
  for (int kind = 0; kind < 3; ++kind) {
    const double m = median(shares[kind]);
    std::printf("  %-34s %5.2f %% of one core  (%.2f x the bare chain)\n", names[kind], 100 * m,
                m / bare);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  const int turns = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  std::string error;
  if (!testing::EnterPrivateNetwork(&error)) {
    std::fprintf(stderr, "note: no private network (%s); using loopback only\n", error.c_str());
  }
  MeasureLatency(seconds);
  MeasureCpu(seconds, turns);
  return 0;
}
