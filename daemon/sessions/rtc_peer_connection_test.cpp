// The wrapper on its own: the offer it makes, disposal, refused calls. No
// remote peer; ICE gathers on loopback only.

#include "daemon/sessions/rtc_peer_connection.h"

#include "base/test_wait.h"
#include "daemon/sessions/rtc_cores.h"
#include "daemon/sessions/rtc_engine.h"
#include "daemon/sessions/rtc_video_track.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace trd::daemon::sessions {
namespace {

using namespace std::chrono_literals;

struct Built {
  std::shared_ptr<RtcPeerConnection> pc;
  std::shared_ptr<RtcVideoTrack> track;
  std::vector<std::shared_ptr<RtcDataChannel>> channels;
};

Built Build(int channels, bool remb = true) {
  RtcPeerOptions options;
  options.LocalAddresses = {"127.0.0.1"};
  Built b;
  b.pc = RtcPeerConnection::Create({}, options);
  b.track = RtcVideoTrack::Add(*b.pc, 4242, 96, "video", "tovan-remote-desktop", remb);
  for (int i = 0; i < channels; ++i) {
    b.channels.push_back(b.pc->CreateDataChannel(i == 0   ? "control"
                                                 : i == 1 ? "input"
                                                          : "clipboard"));
  }
  return b;
}

std::optional<RtcLocalDescription> WaitOffer(RtcPeerConnection& pc,
                                             std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    auto e = pc.Events().Read(50ms);
    if (e.has_value()) {
      if (auto* d = std::get_if<RtcLocalDescription>(&*e)) return *d;
    }
  }
  return std::nullopt;
}

TEST(RtcPeerConnection, OffersOnceTheThreeChannelsExist) {
  auto b = Build(2);
  EXPECT_FALSE(WaitOffer(*b.pc, 300ms).has_value());
  b.channels.push_back(b.pc->CreateDataChannel("clipboard"));
  auto offer = WaitOffer(*b.pc, base::testing::kGenerous);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->Type, "offer");
  const std::string& sdp = offer->Sdp;
  for (const char* line :
       {"a=mid:video", "a=sendonly", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 goog-remb",
        "a=max-message-size:65536", "packetization-mode=1", "profile-level-id=42e028",
        "a=ssrc:4242", "tovan-remote-desktop", "a=group:BUNDLE",
        "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay"}) {
    EXPECT_NE(sdp.find(line), std::string::npos) << line << " missing from\n" << sdp;
  }
  EXPECT_EQ(b.channels[2]->Label(), "clipboard");

  // Candidates follow the offer, on loopback, with the mid of their section.
  bool candidate = false;
  const auto deadline = std::chrono::steady_clock::now() + base::testing::kGenerous;
  while (!candidate && std::chrono::steady_clock::now() < deadline) {
    auto e = b.pc->Events().Read(100ms);
    if (auto* c = e ? std::get_if<RtcLocalCandidate>(&*e) : nullptr) {
      EXPECT_EQ(c->Candidate.rfind("candidate:", 0), 0u) << c->Candidate;
      EXPECT_NE(c->Candidate.find("127.0.0.1"), std::string::npos) << c->Candidate;
      EXPECT_EQ(c->Mid, "video");
      candidate = true;
    }
  }
  EXPECT_TRUE(candidate);
}

// The play-out delay goes into each packet beside the extensions it has already.
TEST(RtcVideoTrack, MarksPacketsWithNoPlayoutDelay) {
  RtcEngine::Bind();
  auto extension = [](GstBuffer* packet, guint8 id) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    EXPECT_TRUE(gst_rtp_buffer_map(packet, GST_MAP_READ, &rtp));
    gpointer data = nullptr;
    guint size = 0;
    std::vector<uint8_t> bytes;
    if (gst_rtp_buffer_get_extension_onebyte_header(&rtp, id, 0, &data, &size)) {
      bytes.assign(static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
    }
    const std::vector<uint8_t> payload(static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                                       static_cast<uint8_t*>(gst_rtp_buffer_get_payload(&rtp)) +
                                           gst_rtp_buffer_get_payload_len(&rtp));
    gst_rtp_buffer_unmap(&rtp);
    return std::pair{bytes, payload};
  };
  for (const bool mid_first : {false, true}) {
    GstBuffer* packet = gst_rtp_buffer_new_allocate(1100, 0, 0);
    {
      GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
      ASSERT_TRUE(gst_rtp_buffer_map(packet, GST_MAP_WRITE, &rtp));
      std::memset(gst_rtp_buffer_get_payload(&rtp), 0xAB, 1100);
      if (mid_first) {
        const guint8 mid[] = {'v', 'i', 'd', 'e', 'o'};
        ASSERT_TRUE(gst_rtp_buffer_add_extension_onebyte_header(&rtp, 3, mid, sizeof mid));
      }
      gst_rtp_buffer_unmap(&rtp);
    }
    ASSERT_TRUE(detail::MarkNoPlayoutDelay(packet, 5));
    const auto [delay, payload] = extension(packet, 5);
    EXPECT_EQ(delay, (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(payload, std::vector<uint8_t>(1100, 0xAB));
    if (mid_first) {
      EXPECT_EQ(extension(packet, 3).first.size(), 5u);
    }
    gst_buffer_unref(packet);
  }
  // What isn't RTP is left alone.
  GstBuffer* other = gst_buffer_new_allocate(nullptr, 4, nullptr);
  EXPECT_FALSE(detail::MarkNoPlayoutDelay(other, 5));
  gst_buffer_unref(other);
}

TEST(RtcPeerConnection, OfferWithoutRembAndLevel31) {
  RtcPeerOptions options;
  options.LocalAddresses = {"127.0.0.1"};
  options.DataChannelsBeforeOffer = 1;
  auto pc = RtcPeerConnection::Create({}, options);
  auto track = RtcVideoTrack::Add(*pc, 7, 96, "video", "n", false, RtcH264LevelFor(1280, 720));
  auto channel = pc->CreateDataChannel("control");
  auto offer = WaitOffer(*pc, base::testing::kGenerous);
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(offer->Sdp.find("goog-remb"), std::string::npos);
  EXPECT_NE(offer->Sdp.find("profile-level-id=42e01f"), std::string::npos);
  EXPECT_EQ(RtcH264LevelFor(1920, 1080), RtcH264Level::Level40);
  pc->Dispose();
}

TEST(RtcPeerConnection, TakesConvertedIceServers) {
  // Loopback servers only: gathering may send to them.
  RtcPeerOptions options;
  options.LocalAddresses = {"127.0.0.1"};
  options.DataChannelsBeforeOffer = 1;
  auto pc = RtcPeerConnection::Create(
      {"stun://127.0.0.1:9", "turn://a%20user:p%40ss@127.0.0.1:9?transport=udp",
       "turns://u:c@127.0.0.1:9", "stun://127.0.0.2:9"},
      options);
  // The engine's one STUN server is the first given.
  gchar* stun = nullptr;
  g_object_get(detail::CoreOf(*pc)->webrtc, "stun-server", &stun, nullptr);
  EXPECT_STREQ(stun, "stun://127.0.0.1:9");
  g_free(stun);
  auto track = RtcVideoTrack::Add(*pc, 7, 96, "video", "n", true);
  auto channel = pc->CreateDataChannel("control");
  EXPECT_TRUE(WaitOffer(*pc, base::testing::kGenerous).has_value());
}

TEST(RtcPeerConnection, RefusesBadCallsWithTheEngineOperation) {
  auto b = Build(3);
  try {
    b.pc->SetRemoteDescription("not sdp", "answer");
    FAIL();
  } catch (const RtcException& e) {
    EXPECT_STREQ(e.what(), "set-remote-description failed: invalid argument (-1).");
  }
  EXPECT_THROW(b.pc->SetRemoteDescription("v=0\r\n", "bogus"), RtcException);
  EXPECT_THROW(b.pc->AddRemoteCandidate("garbage", std::nullopt), RtcException);
  EXPECT_NO_THROW(b.pc->AddRemoteCandidate("", std::string("video")));  // end of candidates
  EXPECT_THROW(RtcVideoTrack::Add(*b.pc, 1, 96, "video", "again", false), RtcException);
  // A NUL is refused before anything reaches the engine.
  EXPECT_THROW(b.channels[0]->Send(std::string("a\0b", 3)), std::invalid_argument);
  EXPECT_THROW(b.channels[0]->Send("\xed\xa0\x80"), RtcException);  // a surrogate in UTF-8
  EXPECT_THROW(b.channels[0]->Send(std::string(65537, 'x')), RtcException);
  // Not open yet: the engine refuses.
  EXPECT_THROW(b.channels[0]->Send("early"), RtcException);
  EXPECT_EQ(b.channels[0]->BufferedAmount(), 0u);
}

TEST(RtcPeerConnection, DisposeEndsEveryQueueOnceAndRefusesLaterCalls) {
  auto b = Build(3);
  ASSERT_TRUE(WaitOffer(*b.pc, base::testing::kGenerous).has_value());
  b.pc->Dispose();
  b.pc->Dispose();
  EXPECT_TRUE(b.pc->IsDisposed());
  // What was queued before stays readable; then the end.
  while (b.pc->Events().TryRead().has_value()) {
  }
  EXPECT_TRUE(b.pc->Events().AtEnd());
  EXPECT_TRUE(b.track->Events().Read(10ms) == std::nullopt);
  EXPECT_TRUE(b.track->Events().AtEnd());
  for (auto& c : b.channels) {
    while (c->Events().TryRead().has_value()) {
    }
    EXPECT_TRUE(c->Events().AtEnd());
  }
  EXPECT_FALSE(b.track->TrySendFrame(std::vector<uint8_t>{0, 0, 0, 1, 0x65}));
  try {
    b.pc->CreateDataChannel("late");
    FAIL();
  } catch (const RtcException& e) {
    EXPECT_EQ(e.Code(), RtcException::kNotAvailable);
  }
  EXPECT_THROW(b.channels[0]->Send("x"), RtcException);
}

// Sets `*flag` when `object` is finalized.
void WatchFinalize(gpointer object, bool* flag) {
  g_object_weak_ref(
      G_OBJECT(object), [](gpointer data, GObject*) { *static_cast<bool*>(data) = true; }, flag);
}

// Disposing the connection releases its pipeline; the video source lives on
// while a track wrapper still holds it, and goes with the wrapper.
TEST(RtcPeerConnection, DisposeReleasesThePipelineAndTheTrackItsSource) {
  auto b = Build(3);
  ASSERT_TRUE(WaitOffer(*b.pc, base::testing::kGenerous).has_value());
  GstElement* pipeline = detail::CoreOf(*b.pc)->pipeline.get();
  bool pipeline_gone = false;
  bool source_gone = false;
  WatchFinalize(pipeline, &pipeline_gone);
  {
    const std::unique_ptr<GstIterator, decltype(&gst_iterator_free)> sources(
        gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "appsrc"),
        &gst_iterator_free);
    GValue item = G_VALUE_INIT;
    ASSERT_EQ(gst_iterator_next(sources.get(), &item), GST_ITERATOR_OK);
    WatchFinalize(g_value_get_object(&item), &source_gone);
    g_value_unset(&item);
  }
  b.pc->Dispose();
  EXPECT_TRUE(pipeline_gone);
  EXPECT_FALSE(source_gone);
  b.track.reset();
  EXPECT_TRUE(source_gone);
}

TEST(RtcPeerConnection, TrackSendsOncePlayingAndTakesEmptyUnits) {
  auto b = Build(3);
  ASSERT_TRUE(WaitOffer(*b.pc, base::testing::kGenerous).has_value());
  EXPECT_TRUE(b.track->TrySendFrame({}));
  // Without a remote peer the unit still enters the pipeline.
  EXPECT_TRUE(b.track->TrySendFrame(std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0}));
}

TEST(RtcPeerConnection, DisposeWhileOtherThreadsUseTheWrappers) {
  for (int round = 0; round < 3; ++round) {
    auto b = Build(3);
    ASSERT_TRUE(WaitOffer(*b.pc, base::testing::kGenerous).has_value());
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      const std::vector<uint8_t> unit{0, 0, 0, 1, 0x09, 0xf0};
      while (!stop) b.track->TrySendFrame(unit);
    });
    std::thread caller([&] {
      while (!stop) {
        try {
          b.channels[1]->Send("x");
        } catch (const RtcException&) {
        }
        try {
          b.pc->AddRemoteCandidate("candidate:1 1 udp 1 127.0.0.1 9 typ host",
                                   std::string("video"));
        } catch (const RtcException&) {
        }
      }
    });
    std::this_thread::sleep_for(50ms);
    b.channels[1]->Dispose();
    b.pc->Dispose();
    std::this_thread::sleep_for(20ms);
    stop = true;
    sender.join();
    caller.join();
    EXPECT_FALSE(b.track->TrySendFrame(std::vector<uint8_t>{0, 0, 0, 1, 0x09, 0xf0}));
  }
}

// Binding fails with the engine's own error when an element is missing: here
// the engine finds no plugins at all (a fresh process with an empty plugin
// path and registry).
void BindWithoutPlugins(const std::string& registry) {
  setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "/nonexistent", 1);
  setenv("GST_PLUGIN_PATH_1_0", "/nonexistent", 1);
  setenv("GST_REGISTRY_1_0", registry.c_str(), 1);
  setenv("GST_REGISTRY_FORK", "no", 1);
  try {
    RtcPeerConnection::Create({}, {});
  } catch (const RtcEngineUnavailable& e) {
    std::fprintf(stderr, "%s\n", e.what());
    try {
      RtcEngine::Bind();  // the same error again, without a second attempt
    } catch (const RtcEngineUnavailable& again) {
      if (std::string(again.what()) == e.what() && !RtcEngine::IsBound()) std::exit(3);
    }
  }
  std::exit(1);
}

TEST(RtcEngine, MissingElementFailsTheFirstCall) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string registry =
      ::testing::TempDir() + "trd-empty-registry-" + std::to_string(getpid()) + ".bin";
  EXPECT_EXIT(BindWithoutPlugins(registry), ::testing::ExitedWithCode(3),
              "The WebRTC engine lacks its element \"webrtcbin\"\\.");
  std::remove(registry.c_str());
}

TEST(RtcEventQueue, DeliversInOrderUntilComplete) {
  RtcEventQueue<int> queue;
  int notified = 0;
  queue.SetNotify([&] { ++notified; });
  EXPECT_TRUE(queue.Post(1));
  EXPECT_TRUE(queue.Post(2));
  queue.Complete();
  EXPECT_FALSE(queue.Post(3));
  EXPECT_EQ(queue.Read(1ms), 1);
  EXPECT_FALSE(queue.AtEnd());
  EXPECT_EQ(queue.TryRead(), 2);
  EXPECT_TRUE(queue.AtEnd());
  EXPECT_EQ(queue.Read(1ms), std::nullopt);
  EXPECT_EQ(notified, 3);
}

TEST(RtcEventQueue, AnAsioLoopReadsWhatEngineThreadsPost) {
  RtcEventQueue<int> queue;
  boost::asio::io_context io;
  std::vector<int> read;
  bool ended = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (auto e = co_await queue.ReadAsync()) read.push_back(*e);
        ended = true;
      },
      boost::asio::detached);
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) queue.Post(i);
    queue.Complete();
  });
  io.run();
  writer.join();
  EXPECT_TRUE(ended);
  ASSERT_EQ(read.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(read[i], i);
}

}  // namespace
}  // namespace trd::daemon::sessions
