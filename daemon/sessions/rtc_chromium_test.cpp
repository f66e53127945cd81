// The WebRTC wrapper against a real viewer: headless Chromium in a private
// network namespace with only loopback, the test viewer page answering the
// wrapper's offer through the test's own signalling path.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/test_wait.h"
#include "daemon/sessions/bitrate_controller.h"
#include "daemon/sessions/rtc_cores.h"
#include "daemon/sessions/rtc_peer_connection.h"
#include "daemon/sessions/rtc_video_track.h"
#include "daemon/sessions/test_h264_source.h"
#include "daemon/sessions/test_packet_loss.h"
#include "daemon/sessions/test_viewer_driver.h"
#include "daemon/sessions/video_stats.h"

namespace trd::daemon::sessions {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::OutgoingVideoLoss;
using testing::TestH264Source;
using testing::TestViewerDriver;

// Every test of this file runs in a network of its own: the process leaves
// the host's network before any thread starts.
std::string g_network_note;
[[gnu::constructor]] void EnterNetwork() {
  std::string error;
  if (!testing::EnterPrivateNetwork(&error)) g_network_note = error;
}

class StderrLog final : public IRtcLog {
 public:
  void Write(RtcLogLevel level, std::string_view text) override {
    if (level >= RtcLogLevel::Warning)
      std::fprintf(stderr, "rtc: %.*s\n", int(text.size()), text.data());
  }
};
StderrLog g_log;

const std::vector<std::string> kLabels = {"control", "input", "clipboard"};
constexpr uint32_t kSsrc = 0x1234567;

template <typename T>
class Recorder {
 public:
  void Add(T item) {
    {
      std::lock_guard lock(mutex_);
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
  }
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      for (const auto& item : items_) {
        if (pred(item)) return true;
      }
      return false;
    });
  }
  std::vector<T> Items() {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

std::string Str(const json::object& e, const char* name) {
  auto* v = e.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

template <typename T, typename E>
bool Is(const E& event) {
  return std::holds_alternative<T>(event);
}

bool IsStateIn(const RtcPeerEvent& event, std::initializer_list<RtcState> states) {
  if (!Is<RtcStateChanged>(event)) return false;
  for (auto s : states) {
    if (std::get<RtcStateChanged>(event).State == s) return true;
  }
  return false;
}

class WrapperWithChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_network_note.empty()) {
      std::fprintf(stderr, "note: no private network (%s); using loopback only\n",
                   g_network_note.c_str());
    }
    std::string why;
    if (!driver_.Start(&why)) GTEST_SKIP() << why;
  }

  void TearDown() override {
    StopSending();
    for (auto& [label, channel] : channels_) channel->Dispose();
    if (track_) track_->Dispose();
    if (pc_) pc_->Dispose();
    for (auto& pump : pumps_) pump.join();
    driver_.Stop();
  }

  // Builds the session as the daemon does and connects it to the page; with
  // `outgoing_loss` above 0 that share of the original video packets is lost
  // on the way out.
  void Connect(double outgoing_loss = 0) {
    RtcPeerOptions options;
    options.LocalAddresses = {"127.0.0.1"};
    options.Log = &g_log;
    driver_.OnEvent([this](const json::object& e) {
      if (e.at("ev") != "candidate") return;
      std::lock_guard lock(candidates_mutex_);
      auto candidate = json::value_to<std::string>(e.at("candidate"));
      std::optional<std::string> mid;
      if (e.at("mid").is_string()) mid = json::value_to<std::string>(e.at("mid"));
      if (answered_) {
        pc_->AddRemoteCandidate(candidate, mid);
      } else {
        pending_candidates_.emplace_back(candidate, mid);
      }
    });
    pc_ = RtcPeerConnection::Create({}, options);
    if (outgoing_loss > 0) loss_ = OutgoingVideoLoss::Inject(*pc_, outgoing_loss, kSsrc, 96);
    pc_->ReportReceivedPackets();
    track_ = RtcVideoTrack::Add(*pc_, kSsrc, 96, "video", "tovan-remote-desktop", true,
                                RtcH264Level::Level31);
    for (const auto& label : kLabels) {
      auto channel = pc_->CreateDataChannel(label);
      ASSERT_EQ(channel->Label(), label);
      channels_[label] = channel;
    }
    pumps_.emplace_back([this] { PumpPeer(); });
    pumps_.emplace_back([this] {
      while (auto e = ReadNext(track_->Events())) track_events_.Add(*e);
    });
    for (const auto& label : kLabels) {
      auto channel = channels_[label];
      pumps_.emplace_back([this, channel] {
        while (auto e = ReadNext(channel->Events())) channel_events_[channel->Label()].Add(*e);
      });
    }
    ASSERT_TRUE(peer_events_.WaitFor([](auto& e) { return IsStateIn(e, {RtcState::Connected}); },
                                     base::testing::kGenerous))
        << "the connection didn't reach connected";
    for (const auto& label : kLabels) {
      ASSERT_TRUE(channel_events_[label].WaitFor(Is<RtcChannelOpened, RtcChannelEvent>,
                                                 base::testing::kGenerous))
          << label;
      ASSERT_TRUE(driver_.WaitEvent(
          [&](const json::object& e) { return e.at("ev") == "open" && Str(e, "label") == label; },
          base::testing::kGenerous))
          << "the page didn't open " << label;
    }
  }

  template <typename Q>
  static auto ReadNext(Q& queue) -> decltype(queue.TryRead()) {
    while (true) {
      auto e = queue.Read(200ms);
      if (e.has_value() || queue.AtEnd()) return e;
    }
  }

  void PumpPeer() {
    while (auto e = ReadNext(pc_->Events())) {
      if (auto* d = std::get_if<RtcLocalDescription>(&*e)) {
        try {
          auto answer = driver_.Request({{"op", "offer"}, {"sdp", d->Sdp}});
          pc_->SetRemoteDescription(json::value_to<std::string>(answer), "answer");
          std::lock_guard lock(candidates_mutex_);
          answered_ = true;
          for (auto& [c, m] : pending_candidates_) pc_->AddRemoteCandidate(c, m);
          pending_candidates_.clear();
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "negotiation: " << ex.what();
        }
      } else if (auto* c = std::get_if<RtcLocalCandidate>(&*e)) {
        try {
          json::object request{{"op", "candidate"}, {"candidate", c->Candidate}};
          request["mid"] = c->Mid.has_value() ? json::value(*c->Mid) : json::value(nullptr);
          driver_.Request(std::move(request));
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "candidate: " << ex.what();
        }
      }
      peer_events_.Add(std::move(*e));
    }
  }

  // Sends frames at `fps` until stopped; answers keyframe requests.
  void StartSending(int width, int height, int fps, bool skip_first_keyframe) {
    sending_ = true;
    sender_ = std::thread([=, this] {
      TestH264Source source(width, height, fps, 1500);
      const auto period = std::chrono::microseconds(1000000 / fps);
      auto next = std::chrono::steady_clock::now();
      for (uint32_t counter = 0; sending_; ++counter) {
        const bool keyframe = keyframe_wanted_.exchange(false);
        auto frame = source.Encode(counter, keyframe);
        if (!(skip_first_keyframe && counter == 0) && !frame.empty()) {
          if (track_->TrySendFrame(frame)) frames_sent_++;
        }
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }

  void StopSending() {
    sending_ = false;
    if (sender_.joinable()) sender_.join();
  }

  json::object Stats() { return driver_.Request({{"op", "stats"}}).as_object(); }

  int64_t StatNumber(const json::object& stats, const char* name) {
    return stats.contains(name) ? stats.at(name).to_number<int64_t>() : -1;
  }

  // Waits until the page's statistics show `done`; the last ones read.
  template <typename Done>
  json::object WaitStats(Done done) {
    json::object stats;
    base::testing::WaitUntil(
        [&] {
          stats = Stats();
          return done(stats);
        },
        base::testing::kGenerous, 200ms);
    return stats;
  }

  // Waits until the page has decoded at least `frames` frames.
  json::object WaitDecoded(int64_t frames) {
    return WaitStats(
        [&](const json::object& s) { return StatNumber(s, "framesDecoded") >= frames; });
  }

  // The pictures the page has read so far, oldest first. The page hands over what it read
  // since it was last asked, so each ask adds to what was kept.
  const json::array& PicturesRead() {
    auto read = driver_.Request({{"op", "frames"}});
    for (auto& f : read.as_array()) pictures_.push_back(std::move(f));
    return pictures_;
  }

  // Waits until the page has read the counter of at least `reads` pictures. The page reads
  // in its frame callbacks, which a loaded browser runs fewer of than it decodes pictures,
  // so a count of decoded frames says nothing of how many were read.
  void WaitPicturesRead(int reads) {
    base::testing::WaitUntil(
        [&] {
          int valid = 0;
          for (const auto& f : PicturesRead()) {
            if (f.at("valid").as_bool()) ++valid;
          }
          return valid >= reads;
        },
        base::testing::kGenerous, 200ms);
  }

  TestViewerDriver driver_;
  std::shared_ptr<RtcPeerConnection> pc_;
  std::shared_ptr<RtcVideoTrack> track_;
  std::shared_ptr<OutgoingVideoLoss> loss_;
  std::map<std::string, std::shared_ptr<RtcDataChannel>> channels_;
  Recorder<RtcPeerEvent> peer_events_;
  Recorder<RtcTrackEvent> track_events_;
  std::map<std::string, Recorder<RtcChannelEvent>> channel_events_;
  std::vector<std::thread> pumps_;
  std::mutex candidates_mutex_;
  bool answered_ = false;
  std::vector<std::pair<std::string, std::optional<std::string>>> pending_candidates_;
  json::array pictures_;
  std::thread sender_;
  std::atomic<bool> sending_{false};
  std::atomic<bool> keyframe_wanted_{false};
  std::atomic<int> frames_sent_{0};
};

TEST_F(WrapperWithChromium, VideoDataChannelsAndFeedbackReachTheirEvents) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(track_events_.WaitFor(Is<RtcTrackOpened, RtcTrackEvent>, base::testing::kGenerous));

  // The first keyframe is held back: the viewer asks for one with a PLI.
  StartSending(640, 360, 30, /*skip_first_keyframe=*/true);
  ASSERT_TRUE(
      track_events_.WaitFor(Is<RtcKeyframeRequested, RtcTrackEvent>, base::testing::kGenerous))
      << "no PLI from the viewer";
  keyframe_wanted_ = true;

  auto stats = WaitDecoded(45);
  WaitPicturesRead(20);
  EXPECT_GE(StatNumber(stats, "framesDecoded"), 45) << json::serialize(stats);
  EXPECT_EQ(StatNumber(stats, "frameWidth"), 640);
  EXPECT_EQ(StatNumber(stats, "frameHeight"), 360);

  // The page reads the counter drawn into each picture.
  const auto& frames = PicturesRead();
  int valid = 0;
  const json::value* last = nullptr;
  for (auto& f : frames) {
    if (!f.at("valid").as_bool()) continue;
    ++valid;
    // Each picture read with what it was read at (time, frames presented), beside the one before.
    // The page draws the video's current picture in each frame callback, and a callback that
    // comes late (the browser only tries to keep them in step) finds the next picture already
    // there, which the next callback reads again: the same counter twice is that, an earlier one
    // is out of order.
    if (last != nullptr) {
      EXPECT_GE(f.at("counter").to_number<int64_t>(), last->at("counter").to_number<int64_t>())
          << json::serialize(f) << " after " << json::serialize(*last);
    }
    last = &f;
  }
  EXPECT_GE(valid, 20) << "of " << frames.size() << " frames read";

  // Text both ways on every channel, at the message limit and past it.
  for (const auto& label : kLabels) {
    const std::string small = "{\"type\":\"hello\",\"from\":\"" + label + "\"}";
    channels_[label]->Send(small);
    auto got = driver_.WaitEvent(
        [&](const json::object& e) {
          return e.at("ev") == "message" && Str(e, "label") == label && Str(e, "head") == small;
        },
        base::testing::kGenerous);
    EXPECT_TRUE(got.has_value()) << label;

    channels_[label]->Send(std::string(65536, 'a'));
    got = driver_.WaitEvent(
        [&](const json::object& e) {
          return e.at("ev") == "message" && Str(e, "label") == label && e.at("size") == 65536;
        },
        base::testing::kGenerous);
    EXPECT_TRUE(got.has_value()) << label << ": 65,536 bytes to the viewer";
    EXPECT_THROW(channels_[label]->Send(std::string(65537, 'a')), RtcException);

    auto sent =
        driver_.Request({{"op", "send"}, {"label", label}, {"text", "b"}, {"repeat", 65536}});
    EXPECT_TRUE(sent.at("ok").as_bool()) << json::serialize(sent);
    sent = driver_.Request({{"op", "send"}, {"label", label}, {"text", "c"}, {"repeat", 65537}});
    EXPECT_FALSE(sent.at("ok").as_bool()) << "the viewer sent 65,537 bytes";
    driver_.Request({{"op", "send"}, {"label", label}, {"text", "é" + label}});
    EXPECT_TRUE(channel_events_[label].WaitFor(
        [](const RtcChannelEvent& e) {
          auto* m = std::get_if<RtcChannelMessage>(&e);
          return m != nullptr && m->IsText && m->Data.size() == 65536 && m->Data[0] == 'b';
        },
        base::testing::kGenerous))
        << label << ": 65,536 bytes from the viewer";
    EXPECT_TRUE(channel_events_[label].WaitFor(
        [&](const RtcChannelEvent& e) {
          auto* m = std::get_if<RtcChannelMessage>(&e);
          return m != nullptr && std::string(m->Data.begin(), m->Data.end()) == "é" + label;
        },
        base::testing::kGenerous));
  }
  for (const auto& label : kLabels) {
    for (const auto& e : channel_events_[label].Items()) {
      auto* m = std::get_if<RtcChannelMessage>(&e);
      EXPECT_FALSE(m != nullptr && m->Data.size() > 65536) << label;
    }
  }

  // A channel the viewer opens arrives as its own wrapper; disposing it
  // closes it at the viewer.
  driver_.Request({{"op", "openChannel"}, {"label", "extra"}});
  ASSERT_TRUE(
      peer_events_.WaitFor(Is<RtcDataChannelReceived, RtcPeerEvent>, base::testing::kGenerous));
  for (const auto& e : peer_events_.Items()) {
    if (auto* r = std::get_if<RtcDataChannelReceived>(&e)) {
      EXPECT_EQ(r->Channel->Label(), "extra");
      EXPECT_TRUE(r->Channel->Events().Read(base::testing::kGenerous) ==
                  RtcChannelEvent(RtcChannelOpened{}));
      r->Channel->Dispose();
    }
  }
  EXPECT_TRUE(driver_.WaitEvent(
      [](const json::object& e) { return e.at("ev") == "close" && Str(e, "label") == "extra"; },
      base::testing::kGenerous))
      << "the viewer's own channel wasn't closed";

  // The viewer's REMB estimate.
  ASSERT_TRUE(
      track_events_.WaitFor(Is<RtcBitrateEstimated, RtcTrackEvent>, base::testing::kGenerous))
      << "no REMB from the viewer";
  uint32_t last_remb = 0;
  for (const auto& e : track_events_.Items()) {
    if (auto* remb = std::get_if<RtcBitrateEstimated>(&e)) {
      EXPECT_GE(remb->BitrateBps, 30000u);
      EXPECT_LE(remb->BitrateBps, 100000000u);
      last_remb = remb->BitrateBps;
    }
  }
  // The estimate is the viewer's own: what its stats call the available
  // incoming bitrate.
  stats = Stats();
  if (stats.contains("availableIncomingBitrate")) {
    const double available = stats.at("availableIncomingBitrate").to_number<double>();
    std::fprintf(stderr, "REMB %u bit/s, the viewer's estimate %.0f bit/s\n", last_remb, available);
    EXPECT_GE(last_remb, available / 2);
    EXPECT_LE(last_remb, available * 2);
  }

  // Receiver reports reach the statistics.
  ASSERT_TRUE(peer_events_.WaitFor(Is<RtcRtcpReceived, RtcPeerEvent>, base::testing::kGenerous));
  VideoStats video_stats;
  int blocks = 0, round_trips = 0;
  for (const auto& e : peer_events_.Items()) {
    if (auto* rtcp = std::get_if<RtcRtcpReceived>(&e)) {
      for (const auto& block : RtcpReceiverReports::Parse(rtcp->Packet, kSsrc)) {
        EXPECT_EQ(block.Source, kSsrc);
        ++blocks;
        // Reports read now are up to seconds old; only those with a round
        // trip below the limit count.
        auto round_trip = RtcpReceiverReports::RoundTrip(block, std::chrono::system_clock::now());
        if (round_trip.has_value()) ++round_trips;
        video_stats.OnReport(block.LossFraction, round_trip);
      }
    }
  }
  EXPECT_GT(blocks, 0);
  std::fprintf(stderr, "%d report blocks, %d with a round trip\n", blocks, round_trips);
  EXPECT_GT(round_trips, 0) << "no sender report reached the viewer";
  auto sample = video_stats.TakeRest(VideoTarget{4000000, 30});
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ(sample->ReceiverReports, blocks);
  ASSERT_TRUE(sample->SmallestRoundTrip.has_value());
  EXPECT_LT(*sample->SmallestRoundTrip, 2s);
  EXPECT_NE(VideoStatsSample::Format(*sample).find("receiver report"), std::string::npos);
}

TEST_F(WrapperWithChromium, NackRepairsPacketsLostOnTheWayOut) {
  ASSERT_NO_FATAL_FAILURE(Connect(/*outgoing_loss=*/0.02));
  StartSending(640, 360, 30, false);
  WaitDecoded(150);
  WaitPicturesRead(100);
  StopSending();
  // The viewer's statistics catch up with the repairs it asked for.
  auto stats = WaitStats([&](const json::object& s) { return StatNumber(s, "nackCount") > 0; });
  const auto counters = track_->ReadCounters();
  EXPECT_GT(loss_->Dropped(), 0u);
  EXPECT_GT(counters.RetransmittedPackets, 0u) << "no retransmission";
  EXPECT_GT(StatNumber(stats, "nackCount"), 0) << json::serialize(stats);
  EXPECT_GE(StatNumber(stats, "framesDecoded"), 150) << json::serialize(stats);

  // Every picture shown carries an intact counter, in order.
  const auto& frames = PicturesRead();
  int valid = 0, invalid = 0;
  const json::value* last = nullptr;
  for (size_t i = 0; i < frames.size(); ++i) {
    auto& f = frames[i];
    if (!f.at("valid").as_bool()) {
      // The very first callback may come before the picture is drawable.
      if (valid == 0 && i == 0) continue;
      ++invalid;
      std::fprintf(stderr, "frame %zu of %zu unreadable: %s\n", i, frames.size(),
                   json::serialize(f).c_str());
      continue;
    }
    ++valid;
    if (last != nullptr) {  // read again by a late callback, or later: as above
      EXPECT_GE(f.at("counter").to_number<int64_t>(), last->at("counter").to_number<int64_t>())
          << json::serialize(f) << " after " << json::serialize(*last);
    }
    last = &f;
  }
  EXPECT_GE(valid, 100) << "of " << frames.size() << " frames read";
  EXPECT_EQ(invalid, 0);
}

TEST_F(WrapperWithChromium, ViewerThatClosesEndsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  StartSending(320, 180, 15, false);
  WaitDecoded(5);
  driver_.Request({{"op", "close"}});
  EXPECT_TRUE(peer_events_.WaitFor(
      [](auto& e) {
        return IsStateIn(e, {RtcState::Closed, RtcState::Failed});
      },
      30s));
  EXPECT_TRUE(track_events_.WaitFor(Is<RtcTrackClosed, RtcTrackEvent>, base::testing::kGenerous));
  for (const auto& label : kLabels) {
    EXPECT_TRUE(channel_events_[label].WaitFor(Is<RtcChannelClosed, RtcChannelEvent>,
                                               base::testing::kGenerous))
        << label;
  }
}

TEST_F(WrapperWithChromium, KilledViewerFailsTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  StartSending(320, 180, 15, false);
  WaitDecoded(5);
  driver_.Request({{"op", "kill"}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(peer_events_.WaitFor(
      [](auto& e) {
        return IsStateIn(e, {RtcState::Closed, RtcState::Failed});
      },
      90s));
  std::fprintf(stderr, "connection ended %.1f s after the kill\n",
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_TRUE(channel_events_["control"].WaitFor(Is<RtcChannelClosed, RtcChannelEvent>,
                                                 base::testing::kGenerous));
}

// Browsers name their host candidates in mDNS. Such a candidate must leave nothing of the
// engine behind the connection: an ICE agent that outlived its pipeline would go on running its
// thread, and its next "gathering done" would reach the transports the pipeline took with it.
TEST_F(WrapperWithChromium, AViewersMdnsCandidateLeavesNoIceAgentBehindTheConnection) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  GstElement* webrtc = detail::CoreOf(*pc_)->webrtc;
  // Static: an agent that outlives the test may still be finalized after it.
  static std::atomic<bool> agent_gone;
  agent_gone = false;
  {
    GstWebRTCICE* raw_agent = nullptr;
    g_object_get(webrtc, "ice-agent", &raw_agent, nullptr);
    const detail::GstRef<GstWebRTCICE> agent(raw_agent);
    ASSERT_NE(agent, nullptr);
    g_object_weak_ref(
        G_OBJECT(agent.get()), [](gpointer, GObject*) { agent_gone = true; }, nullptr);
  }
  pc_->AddRemoteCandidate(
      "candidate:2227066302 1 udp 2113937151 8aa4b0df-e8ec-4eb1-b853-9ad6fe6caa53.local 37739 "
      "typ host generation 0",
      "video");
  // The engine takes candidates on its own thread in order: once a later request is answered
  // there, the candidate has reached the ICE agent.
  {
    detail::PromiseWaiter stats;
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, stats.get());
    ASSERT_TRUE(stats.Wait().replied);
  }
  pc_->Dispose();
  EXPECT_TRUE(agent_gone) << "the ICE agent outlived its connection";
}

}  // namespace
}  // namespace trd::daemon::sessions
