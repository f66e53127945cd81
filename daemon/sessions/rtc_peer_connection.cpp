// The WebRTC wrapper over GStreamer's webrtcbin.
//
// Each peer connection is a pipeline of its own:
//   appsrc ! rtph264pay ! webrtcbin (max-bundle), plus the data channels.
// Engine callbacks run on GStreamer's threads (webrtcbin's "webrtc:pc" thread,
// libnice's thread, the RTCP receive streaming thread). Each only turns its
// arguments into an event and posts it to the owning wrapper's queue; none
// calls back into webrtcbin. Every signal handler holds its core through a
// shared pointer freed by the closure's destroy notify, so a callback that is
// still running while a wrapper is disposed finds a live, completed queue and
// its event is dropped.

#include "daemon/sessions/rtc_peer_connection.h"

#define GST_USE_UNSTABLE_API 1
#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>

namespace trd::daemon::sessions {

namespace {

constexpr auto kPromiseTimeout = std::chrono::seconds(10);

// Elements a session's pipeline is built from; binding checks each of them.
constexpr const char* kRequiredElements[] = {
    "webrtcbin",   "appsrc",      "rtph264pay", "rtpbin",  "rtprtxsend", "nicesrc", "nicesink",
    "dtlssrtpenc", "dtlssrtpdec", "srtpenc",    "srtpdec", "sctpenc",    "sctpdec",
};

std::once_flag g_bind_once;
std::atomic<bool> g_bound{false};
std::string g_bind_error;

template <typename T>
struct Keeper {
  std::shared_ptr<T> core;
};

template <typename T>
gpointer Keep(const std::shared_ptr<T>& core) {
  return new Keeper<T>{core};
}

template <typename T>
void ReleaseKeeper(gpointer data, GClosure*) {
  delete static_cast<Keeper<T>*>(data);
}

template <typename T>
T& Core(gpointer data) {
  return *static_cast<Keeper<T>*>(data)->core;
}

template <typename T>
gulong Connect(gpointer instance, const char* signal, GCallback callback,
               const std::shared_ptr<T>& core) {
  return g_signal_connect_data(instance, signal, callback, Keep(core), &ReleaseKeeper<T>,
                               GConnectFlags(0));
}

// Waits for a GstPromise with a time limit, so a stuck engine can't hang the
// daemon's caller.
class PromiseWaiter {
 public:
  PromiseWaiter() : state_(std::make_shared<State>()) {
    promise_ = gst_promise_new_with_change_func(
        [](GstPromise*, gpointer data) {
          auto& state = *static_cast<std::shared_ptr<State>*>(data);
          {
            std::lock_guard lock(state->mutex);
            state->done = true;
          }
          state->changed.notify_all();
        },
        new std::shared_ptr<State>(state_),
        [](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
  }
  ~PromiseWaiter() { gst_promise_unref(promise_); }
  GstPromise* get() { return promise_; }

  struct Reply {
    bool replied = false;
    const GstStructure* reply = nullptr;  // may be null for a reply without content
  };
  Reply Wait() {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
      lock.unlock();
      gst_promise_interrupt(promise_);
      return {};
    }
    if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return {};
    return {true, gst_promise_get_reply(promise_)};
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
  };
  std::shared_ptr<State> state_;
  GstPromise* promise_;
};

std::string ReplyError(const PromiseWaiter::Reply& answer) {
  if (!answer.replied) return "no answer from the engine";
  const GstStructure* reply = answer.reply;
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return {};
  GError* error = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
  std::string text = error != nullptr && error->message != nullptr ? error->message : "error";
  if (error != nullptr) g_error_free(error);
  return text;
}

// webrtcbin 1.22 leaves out REMB feedback and the data channels' message
// limit from its offer; both go in before the offer is set locally.
std::string AmendOffer(const std::string& sdp, bool remb, int payload_type) {
  const std::string rtcp_fb = fmt::format("a=rtcp-fb:{} ", payload_type);
  const std::string remb_line = fmt::format("a=rtcp-fb:{} goog-remb", payload_type);
  std::string out;
  out.reserve(sdp.size() + 64);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string line = sdp.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  bool has_remb = false;
  bool has_max_message = false;
  for (const auto& line : lines) {
    has_remb = has_remb || line == remb_line;
    has_max_message = has_max_message || line.rfind("a=max-message-size:", 0) == 0;
  }
  // Index of the last rtcp-fb line of the payload type.
  int last_fb = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind(rtcp_fb, 0) == 0) last_fb = static_cast<int>(i);
  }
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    out += lines[i];
    out += "\r\n";
    if (remb && !has_remb && static_cast<int>(i) == last_fb) {
      out += remb_line;
      out += "\r\n";
    }
    if (!has_max_message && lines[i].rfind("a=sctp-port:", 0) == 0) {
      out += fmt::format("a=max-message-size:{}\r\n", RtcDataChannel::kMaxMessageSize);
    }
  }
  return out;
}

// The mid of each media section, in order.
std::vector<std::string> MidsOf(const std::string& sdp) {
  std::vector<std::string> mids;
  size_t start = 0;
  while (start < sdp.size()) {
    size_t end = sdp.find('\n', start);
    if (end == std::string::npos) end = sdp.size();
    std::string_view line(sdp.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.rfind("m=", 0) == 0) mids.emplace_back();
    if (line.rfind("a=mid:", 0) == 0 && !mids.empty()) mids.back() = std::string(line.substr(6));
    start = end + 1;
  }
  return mids;
}

uint32_t RembBitrate(GstBuffer* fci) {
  GstMapInfo map;
  if (fci == nullptr || !gst_buffer_map(fci, &map, GST_MAP_READ)) return 0;
  uint32_t result = 0;
  if (map.size >= 8 && std::memcmp(map.data, "REMB", 4) == 0) {
    const uint8_t* p = map.data + 5;
    const uint32_t exponent = p[0] >> 2;
    const uint64_t mantissa = (uint64_t(p[0] & 0x03) << 16) | (uint64_t(p[1]) << 8) | p[2];
    const uint64_t bitrate = exponent >= 40 ? UINT64_MAX : mantissa << exponent;
    result = bitrate > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bitrate);
  }
  gst_buffer_unmap(fci, &map);
  return result;
}

}  // namespace

namespace detail {

struct ChannelCore {
  RtcEventQueue<RtcChannelEvent> events;
  std::mutex use_mutex;                     // guards `channel` against a concurrent Dispose
  GstWebRTCDataChannel* channel = nullptr;  // owned reference
  std::vector<gulong> handlers;
  std::atomic<bool> disposed{false};
  std::atomic<bool> opened{false};  // RtcChannelOpened told
  std::atomic<bool> closed{false};  // RtcChannelClosed told
  IRtcLog* log = nullptr;

  // Tells the channel's close once, whether the engine closed the channel or
  // the whole connection ended.
  void PostOpened() {
    if (!opened.exchange(true)) events.Post(RtcChannelOpened{});
  }
  void PostClosed() {
    if (!closed.exchange(true)) events.Post(RtcChannelClosed{});
  }

  void Dispose() {
    if (disposed.exchange(true)) return;
    events.Complete();
    std::lock_guard lock(use_mutex);
    if (channel != nullptr) {
      for (gulong id : handlers) g_signal_handler_disconnect(channel, id);
      handlers.clear();
      gst_webrtc_data_channel_close(channel);
      g_object_unref(channel);
      channel = nullptr;
    }
  }
};

struct TrackCore {
  RtcEventQueue<RtcTrackEvent> events;
  std::mutex send_mutex;
  GstElement* pipeline = nullptr;  // borrowed; the peer connection keeps it
  GstElement* appsrc = nullptr;    // owned reference
  uint32_t ssrc = 0;
  int payload_type = 96;
  bool remb = false;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  std::atomic<bool> disposed{false};
  std::atomic<uint64_t> dropped_for_test{0};
  std::mutex rtx_mutex;
  GstElement* rtx = nullptr;  // owned reference once seen

  void Dispose() {
    if (disposed.exchange(true)) return;
    events.Complete();
    // Waits for a send in progress; later sends see the flag.
    std::lock_guard lock(send_mutex);
    pipeline = nullptr;
  }
  ~TrackCore() {
    if (appsrc != nullptr) gst_object_unref(appsrc);
    if (rtx != nullptr) gst_object_unref(rtx);
  }
};

struct PeerCore {
  RtcEventQueue<RtcPeerEvent> events;
  RtcPeerOptions options;
  IRtcLog* log = &NullRtcLog::Instance();
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // borrowed from the pipeline
  std::atomic<bool> disposed{false};
  std::atomic<bool> report_rtcp{false};
  // Serialises the owner's calls with Dispose, so that no call uses the
  // pipeline while it is being torn down. Engine callbacks never take it.
  std::mutex op_mutex;
  std::atomic<int> last_state{-1};

  std::mutex mutex;  // guards what follows
  std::vector<std::string> mids;
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::shared_ptr<TrackCore> track;
  int created_channels = 0;
  bool negotiating = false;
  std::vector<std::pair<GObject*, gulong>> session_handlers;  // owned object references
  std::mt19937_64 loss_random{std::random_device{}()};

  void PostState(RtcState state) {
    // Terminal states are told once; repeated notifications of one state too.
    const int previous = last_state.load();
    if (previous == static_cast<int>(state)) return;
    if (previous == static_cast<int>(RtcState::Closed) ||
        previous == static_cast<int>(RtcState::Failed)) {
      return;
    }
    last_state.store(static_cast<int>(state));
    events.Post(RtcStateChanged{state});
    std::shared_ptr<TrackCore> t;
    std::vector<std::shared_ptr<ChannelCore>> open_channels;
    {
      std::lock_guard lock(mutex);
      t = track;
      if (state == RtcState::Closed || state == RtcState::Failed) open_channels = channels;
    }
    // A connection that ended closes its channels, as the engine doesn't tell.
    for (auto& channel : open_channels) channel->PostClosed();
    if (t == nullptr) return;
    if (state == RtcState::Connected) t->events.Post(RtcTrackOpened{});
    if (state == RtcState::Closed || state == RtcState::Failed) t->events.Post(RtcTrackClosed{});
  }

  std::shared_ptr<TrackCore> Track() {
    std::lock_guard lock(mutex);
    return track;
  }
};

}  // namespace detail

using detail::ChannelCore;
using detail::PeerCore;
using detail::TrackCore;

namespace {

// ---- data channel callbacks ----

void OnChannelOpen(GstWebRTCDataChannel*, gpointer data) { Core<ChannelCore>(data).PostOpened(); }
void OnChannelClose(GstWebRTCDataChannel*, gpointer data) { Core<ChannelCore>(data).PostClosed(); }
void OnChannelError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  Core<ChannelCore>(data).events.Post(
      RtcChannelError{error != nullptr && error->message != nullptr ? error->message : ""});
}
void OnChannelString(GstWebRTCDataChannel*, gchar* text, gpointer data) {
  RtcChannelMessage message;
  message.IsText = true;
  if (text != nullptr) message.Data.assign(text, text + std::strlen(text));
  Core<ChannelCore>(data).events.Post(std::move(message));
}
void OnChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  RtcChannelMessage message;
  if (bytes != nullptr) {
    gsize size = 0;
    auto* p = static_cast<const uint8_t*>(g_bytes_get_data(bytes, &size));
    if (p != nullptr) message.Data.assign(p, p + size);
  }
  Core<ChannelCore>(data).events.Post(std::move(message));
}

std::shared_ptr<ChannelCore> AdoptChannel(GstWebRTCDataChannel* channel, IRtcLog* log,
                                          std::string* label) {
  auto core = std::make_shared<ChannelCore>();
  core->channel = channel;
  core->log = log;
  gchar* text = nullptr;
  g_object_get(channel, "label", &text, nullptr);
  *label = text != nullptr ? text : "";
  g_free(text);
  core->handlers = {
      Connect(channel, "on-open", G_CALLBACK(OnChannelOpen), core),
      Connect(channel, "on-close", G_CALLBACK(OnChannelClose), core),
      Connect(channel, "on-error", G_CALLBACK(OnChannelError), core),
      Connect(channel, "on-message-string", G_CALLBACK(OnChannelString), core),
      Connect(channel, "on-message-data", G_CALLBACK(OnChannelData), core),
  };
  // A channel that is open already (one the remote side opened) is told so.
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) core->PostOpened();
  return core;
}

// ---- peer connection callbacks ----

void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& core = Core<PeerCore>(data);
  if (candidate == nullptr || *candidate == '\0') return;
  std::optional<std::string> mid;
  {
    std::lock_guard lock(core.mutex);
    if (mline < core.mids.size()) mid = core.mids[mline];
  }
  std::string text = candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  core.events.Post(RtcLocalCandidate{std::move(text), std::move(mid)});
}

void OnConnectionState(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  Core<PeerCore>(data).PostState(static_cast<RtcState>(state));
}

void OnGatheringState(GObject* webrtc, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  Core<PeerCore>(data).events.Post(RtcGatheringStateChanged{static_cast<RtcGatheringState>(state)});
}

void OnRemoteDataChannel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto& core = Core<PeerCore>(data);
  if (core.disposed) return;
  g_object_ref(channel);
  std::string label;
  auto channel_core = AdoptChannel(channel, core.log, &label);
  auto wrapper = detail::MakeChannel(std::move(label), channel_core);
  {
    std::lock_guard lock(core.mutex);
    core.channels.push_back(channel_core);
  }
  if (!core.events.Post(RtcDataChannelReceived{wrapper})) wrapper->Dispose();
}

void OnFeedbackRtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci,
                    gpointer data) {
  auto& core = Core<PeerCore>(data);
  auto track = core.Track();
  if (track == nullptr || type != GST_RTCP_TYPE_PSFB) return;
  if (fbtype == GST_RTCP_PSFB_TYPE_PLI || fbtype == GST_RTCP_PSFB_TYPE_FIR) {
    // A full intra request names the SSRC in its FCI and leaves the media
    // SSRC zero.
    if (media_ssrc == track->ssrc || media_ssrc == 0) track->events.Post(RtcKeyframeRequested{});
  } else if (fbtype == GST_RTCP_PSFB_TYPE_AFB && track->remb) {
    const uint32_t bitrate = RembBitrate(fci);
    if (bitrate > 0) track->events.Post(RtcBitrateEstimated{bitrate});
  }
}

void OnReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& core = Core<PeerCore>(data);
  if (!core.report_rtcp || buffer == nullptr) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  if (map.size > 0)
    core.events.Post(RtcRtcpReceived{std::vector<uint8_t>(map.data, map.data + map.size)});
  gst_buffer_unmap(buffer, &map);
}

struct LossProbe {
  std::shared_ptr<PeerCore> core;
};

bool DropThis(PeerCore& core, GstBuffer* buffer) {
  auto track = core.Track();
  if (track == nullptr) return false;
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
  const bool original = gst_rtp_buffer_get_payload_type(&rtp) == track->payload_type &&
                        gst_rtp_buffer_get_ssrc(&rtp) == track->ssrc;
  gst_rtp_buffer_unmap(&rtp);
  if (!original) return false;
  bool drop;
  {
    std::lock_guard lock(core.mutex);
    drop = std::uniform_real_distribution<double>(0, 1)(core.loss_random) <
           core.options.OutgoingVideoLoss;
  }
  if (drop) track->dropped_for_test++;
  return drop;
}

GstPadProbeReturn OnOutgoingRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& core = *static_cast<LossProbe*>(data)->core;
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    return DropThis(core, GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list);) {
      if (DropThis(core, gst_buffer_list_get(list, i))) {
        gst_buffer_list_remove(list, i, 1);
      } else {
        ++i;
      }
    }
    GST_PAD_PROBE_INFO_DATA(info) = list;
    if (gst_buffer_list_length(list) == 0) return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void OnSessionPadAdded(GstElement*, GstPad* pad, gpointer data) {
  auto& keeper = *static_cast<Keeper<PeerCore>*>(data);
  gchar* name = gst_pad_get_name(pad);
  const bool send = g_strcmp0(name, "send_rtp_src") == 0;
  g_free(name);
  if (!send) return;
  gst_pad_add_probe(pad,
                    GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                    OnOutgoingRtp, new LossProbe{keeper.core},
                    [](gpointer p) { delete static_cast<LossProbe*>(p); });
}

void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto& keeper = *static_cast<Keeper<PeerCore>*>(data);
  auto& core = *keeper.core;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (g_strcmp0(name, "rtpsession") == 0) {
    GObject* session = nullptr;
    g_object_get(element, "internal-session", &session, nullptr);
    if (session != nullptr) {
      const gulong feedback =
          Connect(session, "on-feedback-rtcp", G_CALLBACK(OnFeedbackRtcp), keeper.core);
      const gulong receiving =
          Connect(session, "on-receiving-rtcp", G_CALLBACK(OnReceivingRtcp), keeper.core);
      std::lock_guard lock(core.mutex);
      core.session_handlers.emplace_back(G_OBJECT(g_object_ref(session)), feedback);
      core.session_handlers.emplace_back(G_OBJECT(g_object_ref(session)), receiving);
      g_object_unref(session);
    }
    if (core.options.OutgoingVideoLoss > 0) {
      Connect(element, "pad-added", G_CALLBACK(OnSessionPadAdded), keeper.core);
    }
  } else if (g_strcmp0(name, "rtprtxsend") == 0) {
    // webrtcbin keeps 500 packets for retransmission; a 1080p keyframe alone
    // can take more.
    g_object_set(element, "max-size-packets", 1024u, nullptr);
    if (auto track = core.Track()) {
      std::lock_guard lock(track->rtx_mutex);
      if (track->rtx == nullptr) track->rtx = GST_ELEMENT(gst_object_ref(element));
    }
  }
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  auto& core = *static_cast<std::shared_ptr<PeerCore>*>(data)->get();
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type == GST_MESSAGE_ERROR || type == GST_MESSAGE_WARNING) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (type == GST_MESSAGE_ERROR) {
      gst_message_parse_error(message, &error, &debug);
    } else {
      gst_message_parse_warning(message, &error, &debug);
    }
    const char* source =
        GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "pipeline";
    const std::string text =
        fmt::format("WebRTC engine {} from {}: {}", type == GST_MESSAGE_ERROR ? "error" : "warning",
                    source, error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    g_free(debug);
    if (!core.disposed) {
      core.log->Write(type == GST_MESSAGE_ERROR ? RtcLogLevel::Warning : RtcLogLevel::Debug, text);
    }
    if (type == GST_MESSAGE_ERROR && !core.disposed) {
      // An error inside the pipeline ends this viewer's connection only. A
      // viewer that closes its connection shows up as an error of the SCTP
      // elements.
      const bool sctp = std::strstr(source, "sctp") != nullptr;
      if (!sctp) {
        if (auto track = core.Track()) track->events.Post(RtcTrackError{text});
      }
      core.PostState(sctp ? RtcState::Closed : RtcState::Failed);
    }
  }
  return GST_BUS_DROP;
}

}  // namespace

// ---- RtcEngine ----

void RtcEngine::Bind() {
  std::call_once(g_bind_once, [] {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
      g_bind_error = fmt::format("The WebRTC engine can't be started: {}.",
                                 error != nullptr ? error->message : "unknown error");
      if (error != nullptr) g_error_free(error);
      return;
    }
    for (const char* name : kRequiredElements) {
      GstElementFactory* factory = gst_element_factory_find(name);
      if (factory == nullptr) {
        g_bind_error = fmt::format("The WebRTC engine lacks its element \"{}\".", name);
        return;
      }
      gst_object_unref(factory);
    }
    g_bound = true;
  });
  if (!g_bound) throw RtcEngineUnavailable(g_bind_error);
}

bool RtcEngine::IsBound() { return g_bound; }

RtcH264Level RtcH264LevelFor(uint32_t width, uint32_t height) {
  return uint64_t(width) * height <= 1280u * 720u ? RtcH264Level::Level31 : RtcH264Level::Level40;
}

// ---- RtcPeerConnection ----

std::shared_ptr<RtcPeerConnection> RtcPeerConnection::Create(
    const std::vector<std::string>& ice_urls, RtcPeerOptions options) {
  RtcEngine::Bind();
  std::shared_ptr<RtcPeerConnection> pc(new RtcPeerConnection());
  auto core = std::make_shared<PeerCore>();
  core->options = std::move(options);
  if (core->options.Log != nullptr) core->log = core->options.Log;
  static std::atomic<uint64_t> counter{0};
  const std::string name = fmt::format("webrtc-{}", ++counter);
  core->pipeline = gst_pipeline_new(name.c_str());
  core->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (core->pipeline == nullptr || core->webrtc == nullptr) {
    if (core->pipeline != nullptr) gst_object_unref(core->pipeline);
    if (core->webrtc != nullptr) gst_object_unref(core->webrtc);
    throw RtcException("webrtcbin", RtcException::kNotAvailable);
  }
  pc->core_ = core;
  // Timestamps come from the monotonic system clock (see TrySendFrame).
  GstClock* clock = gst_system_clock_obtain();
  gst_pipeline_use_clock(GST_PIPELINE(core->pipeline), clock);
  gst_object_unref(clock);
  gst_bin_add(GST_BIN(core->pipeline), core->webrtc);
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // The engine takes one STUN server and any number of TURN servers.
  for (const auto& url : ice_urls) {
    if (url.rfind("stun://", 0) == 0) {
      g_object_set(core->webrtc, "stun-server", url.c_str(), nullptr);
    } else if (url.rfind("turn://", 0) == 0 || url.rfind("turns://", 0) == 0) {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server", url.c_str(), &added);
      if (!added) core->log->Write(RtcLogLevel::Warning, "The engine refused a TURN server.");
    }
  }

  GstWebRTCICE* ice = nullptr;
  g_object_get(core->webrtc, "ice-agent", &ice, nullptr);
  if (ice != nullptr) {
    for (const auto& address : core->options.LocalAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    }
    GObject* agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
      g_object_get(ice, "agent", &agent, nullptr);
    }
    if (agent != nullptr) {
      // Without connectivity checks as keepalives a vanished viewer would stay
      // connected for ever; with them the connection reaches failed.
      g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
      g_object_unref(agent);
    }
    gst_object_unref(ice);
  }

  Connect(core->webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), core);
  Connect(core->webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), core);
  Connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(OnGatheringState), core);
  Connect(core->webrtc, "on-data-channel", G_CALLBACK(OnRemoteDataChannel), core);
  Connect(core->pipeline, "deep-element-added", G_CALLBACK(OnDeepElementAdded), core);
  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, OnBusMessage, new std::shared_ptr<PeerCore>(core),
                           [](gpointer p) { delete static_cast<std::shared_ptr<PeerCore>*>(p); });
  gst_object_unref(bus);

  // Data channels can be created only once the element is READY.
  if (gst_element_set_state(core->pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    pc->Dispose();
    throw RtcException("set-state", RtcException::kRuntimeError);
  }
  return pc;
}

RtcPeerConnection::~RtcPeerConnection() { Dispose(); }

RtcEventQueue<RtcPeerEvent>& RtcPeerConnection::Events() { return core_->events; }

bool RtcPeerConnection::IsDisposed() const { return core_->disposed; }

void RtcPeerConnection::SetRemoteDescription(const std::string& sdp, const std::string& type) {
  constexpr const char* kCall = "set-remote-description";
  std::lock_guard op(core_->op_mutex);
  if (core_->disposed) throw RtcException(kCall, RtcException::kNotAvailable);
  GstWebRTCSDPType sdp_type;
  if (type == "answer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_ANSWER;
  } else if (type == "offer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_OFFER;
  } else if (type == "pranswer") {
    sdp_type = GST_WEBRTC_SDP_TYPE_PRANSWER;
  } else {
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  GstSDPMessage* message = nullptr;
  if (sdp.empty() || gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK ||
      gst_sdp_message_medias_len(message) == 0) {
    if (message != nullptr) gst_sdp_message_free(message);
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(sdp_type, message);
  PromiseWaiter waiter;
  g_signal_emit_by_name(core_->webrtc, "set-remote-description", description, waiter.get());
  gst_webrtc_session_description_free(description);
  const std::string error = ReplyError(waiter.Wait());
  if (!error.empty()) {
    core_->log->Write(RtcLogLevel::Warning,
                      fmt::format("The engine refused the remote description: {}", error));
    throw RtcException(kCall, RtcException::kRuntimeError);
  }
}

void RtcPeerConnection::AddRemoteCandidate(const std::string& candidate,
                                           const std::optional<std::string>& mid) {
  constexpr const char* kCall = "add-ice-candidate";
  std::lock_guard op(core_->op_mutex);
  if (core_->disposed) throw RtcException(kCall, RtcException::kNotAvailable);
  if (candidate.find('\0') != std::string::npos) {
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  std::string text = candidate;
  if (text.rfind("a=", 0) == 0) text.erase(0, 2);
  // An empty candidate marks the end of the viewer's candidates.
  if (text.empty()) return;
  if (text.rfind("candidate:", 0) != 0) throw RtcException(kCall, RtcException::kInvalidArgument);
  guint mline = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (mid.has_value()) {
      for (size_t i = 0; i < core_->mids.size(); ++i) {
        if (core_->mids[i] == *mid) mline = static_cast<guint>(i);
      }
    }
  }
  g_signal_emit_by_name(core_->webrtc, "add-ice-candidate", mline, text.c_str());
}

std::shared_ptr<RtcDataChannel> RtcPeerConnection::CreateDataChannel(const std::string& label) {
  constexpr const char* kCall = "create-data-channel";
  std::lock_guard op(core_->op_mutex);
  if (core_->disposed) throw RtcException(kCall, RtcException::kNotAvailable);
  if (label.find('\0') != std::string::npos) {
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &channel);
  if (channel == nullptr) throw RtcException(kCall, RtcException::kRuntimeError);
  std::string adopted_label;
  auto channel_core = AdoptChannel(channel, core_->log, &adopted_label);
  auto wrapper = detail::MakeChannel(std::move(adopted_label), channel_core);
  bool negotiate = false;
  {
    std::lock_guard lock(core_->mutex);
    core_->channels.push_back(channel_core);
    ++core_->created_channels;
    if (!core_->negotiating && core_->created_channels >= core_->options.DataChannelsBeforeOffer) {
      core_->negotiating = true;
      negotiate = true;
    }
  }
  if (negotiate) StartNegotiation();
  return wrapper;
}

void RtcPeerConnection::StartNegotiation() {
  if (gst_element_set_state(core_->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core_->PostState(RtcState::Failed);
    throw RtcException("set-state", RtcException::kRuntimeError);
  }
  std::string sdp;
  {
    PromiseWaiter waiter;
    g_signal_emit_by_name(core_->webrtc, "create-offer", nullptr, waiter.get());
    const auto answer = waiter.Wait();
    const std::string error = ReplyError(answer);
    GstWebRTCSessionDescription* offer = nullptr;
    if (error.empty() && answer.reply != nullptr) {
      gst_structure_get(answer.reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                        nullptr);
    }
    if (offer == nullptr) {
      core_->log->Write(RtcLogLevel::Warning, fmt::format("The engine made no offer: {}",
                                                          error.empty() ? "no offer" : error));
      throw RtcException("create-offer", RtcException::kRuntimeError);
    }
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
  }
  auto track = core_->Track();
  sdp =
      AmendOffer(sdp, track != nullptr && track->remb, track != nullptr ? track->payload_type : 96);
  GstSDPMessage* message = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK) {
    if (message != nullptr) gst_sdp_message_free(message);
    throw RtcException("set-local-description", RtcException::kInvalidArgument);
  }
  {
    std::lock_guard lock(core_->mutex);
    core_->mids = MidsOf(sdp);
  }
  // The offer is told before it is set, so that it always precedes the
  // candidates that setting it starts to gather.
  core_->events.Post(RtcLocalDescription{sdp, "offer"});
  GstWebRTCSessionDescription* description =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message);
  PromiseWaiter waiter;
  g_signal_emit_by_name(core_->webrtc, "set-local-description", description, waiter.get());
  gst_webrtc_session_description_free(description);
  const std::string error = ReplyError(waiter.Wait());
  if (!error.empty()) {
    core_->log->Write(RtcLogLevel::Warning,
                      fmt::format("The engine refused its own offer: {}", error));
    core_->PostState(RtcState::Failed);
    throw RtcException("set-local-description", RtcException::kRuntimeError);
  }
}

void RtcPeerConnection::ReportReceivedPackets() { core_->report_rtcp = true; }

void RtcPeerConnection::Dispose() {
  if (!core_) return;
  std::lock_guard op(core_->op_mutex);
  if (core_->disposed.exchange(true)) return;
  auto core = core_;
  core->events.Complete();
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::shared_ptr<TrackCore> track;
  std::vector<std::pair<GObject*, gulong>> session_handlers;
  {
    std::lock_guard lock(core->mutex);
    channels = core->channels;
    track = core->track;
    session_handlers.swap(core->session_handlers);
  }
  for (auto& channel : channels) channel->Dispose();
  if (track) track->Dispose();
  // Stopping the pipeline joins its streaming threads and webrtcbin's own.
  gst_element_set_state(core->pipeline, GST_STATE_NULL);
  for (auto& [object, id] : session_handlers) {
    if (g_signal_handler_is_connected(object, id)) g_signal_handler_disconnect(object, id);
    g_object_unref(object);
  }
  g_signal_handlers_disconnect_matched(core->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(OnIceCandidate), nullptr);
  GstBus* bus = gst_element_get_bus(core->pipeline);
  gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
  gst_object_unref(bus);
  {
    std::lock_guard lock(core->mutex);
    core->channels.clear();
    core->track.reset();
  }
  // Unreferencing the pipeline drops the remaining signal closures and with
  // them their references to the core.
  gst_object_unref(core->pipeline);
  core->pipeline = nullptr;
  core->webrtc = nullptr;
}

// ---- RtcDataChannel ----

namespace detail {
std::shared_ptr<RtcDataChannel> MakeChannel(std::string label, std::shared_ptr<ChannelCore> core) {
  std::shared_ptr<RtcDataChannel> channel(new RtcDataChannel());
  channel->label_ = std::move(label);
  channel->core_ = std::move(core);
  return channel;
}
}  // namespace detail

RtcDataChannel::~RtcDataChannel() { Dispose(); }

RtcEventQueue<RtcChannelEvent>& RtcDataChannel::Events() { return core_->events; }

void RtcDataChannel::Send(const std::string& text) {
  constexpr const char* kCall = "send-string";
  if (text.find('\0') != std::string::npos) {
    throw std::invalid_argument("Text can't hold a NUL. (Parameter 'text')");
  }
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  if (text.size() > kMaxMessageSize) throw RtcException(kCall, RtcException::kInvalidArgument);
  std::lock_guard lock(core_->use_mutex);
  if (core_->disposed || core_->channel == nullptr) {
    throw RtcException(kCall, RtcException::kNotAvailable);
  }
  GError* error = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(core_->channel, text.c_str(), &error)) {
    if (error != nullptr) {
      core_->log->Write(RtcLogLevel::Debug, fmt::format("The data channel {} refused a message: {}",
                                                        label_, error->message));
      g_error_free(error);
    }
    throw RtcException(kCall, RtcException::kRuntimeError);
  }
}

uint64_t RtcDataChannel::BufferedAmount() const {
  std::lock_guard lock(core_->use_mutex);
  if (core_->disposed || core_->channel == nullptr) {
    throw RtcException("buffered-amount", RtcException::kNotAvailable);
  }
  guint64 amount = 0;
  g_object_get(core_->channel, "buffered-amount", &amount, nullptr);
  return amount;
}

void RtcDataChannel::Dispose() {
  if (core_) core_->Dispose();
}

// ---- RtcVideoTrack ----

std::shared_ptr<RtcVideoTrack> RtcVideoTrack::Add(RtcPeerConnection& pc, uint32_t ssrc,
                                                  int payload_type, const std::string& mid,
                                                  const std::string& name, bool remb_wanted,
                                                  RtcH264Level level) {
  constexpr const char* kCall = "add-transceiver";
  auto& core = *pc.core_;
  std::lock_guard op(core.op_mutex);
  if (core.disposed) throw RtcException(kCall, RtcException::kNotAvailable);
  if (payload_type < 96 || payload_type > 127 || mid.empty() || name.empty()) {
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  {
    std::lock_guard lock(core.mutex);
    if (core.track != nullptr) throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  const bool level40 = level == RtcH264Level::Level40;
  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* pay = gst_element_factory_make("rtph264pay", nullptr);
  if (appsrc == nullptr || pay == nullptr) {
    if (appsrc != nullptr) gst_object_unref(appsrc);
    if (pay != nullptr) gst_object_unref(pay);
    throw RtcException(kCall, RtcException::kNotAvailable);
  }
  GstCaps* source_caps = gst_caps_new_simple(
      "video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING,
      "au", "profile", G_TYPE_STRING, "constrained-baseline", "level", G_TYPE_STRING,
      level40 ? "4" : "3.1", nullptr);
  g_object_set(appsrc, "caps", source_caps, "is-live", TRUE, "format", GST_FORMAT_TIME,
               "do-timestamp", FALSE, "max-bytes", guint64(64) << 20, nullptr);
  gst_caps_unref(source_caps);
  g_object_set(pay, "pt", guint(payload_type), "ssrc", guint(ssrc), "mtu", 1200u, "config-interval",
               -1, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");

  auto track_core = std::make_shared<TrackCore>();
  track_core->pipeline = core.pipeline;
  track_core->appsrc = GST_ELEMENT(gst_object_ref(appsrc));
  track_core->ssrc = ssrc;
  track_core->payload_type = payload_type;
  track_core->remb = remb_wanted;
  {
    std::lock_guard lock(core.mutex);
    core.track = track_core;
  }
  std::shared_ptr<RtcVideoTrack> track(new RtcVideoTrack());
  track->ssrc_ = ssrc;
  track->core_ = track_core;

  gst_bin_add_many(GST_BIN(core.pipeline), appsrc, pay, nullptr);
  GstPad* sink = gst_element_request_pad_simple(core.webrtc, "sink_%u");
  bool ok = sink != nullptr && gst_element_link(appsrc, pay);
  if (ok) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink), "msid") != nullptr) {
      g_object_set(sink, "msid", name.c_str(), nullptr);
    }
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_object_get(sink, "transceiver", &transceiver, nullptr);
    ok = transceiver != nullptr;
    if (ok) {
      const std::string caps_text = fmt::format(
          "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
          "packetization-mode=(string)1,profile-level-id=(string){},"
          "level-asymmetry-allowed=(string)1,a-mid=(string){},ssrc=(uint){}",
          payload_type, level40 ? "42e028" : "42e01f", mid, ssrc);
      GstCaps* preferences = gst_caps_from_string(caps_text.c_str());
      g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "do-nack", TRUE, "codec-preferences", preferences, nullptr);
      if (preferences != nullptr) gst_caps_unref(preferences);
      gst_object_unref(transceiver);
    }
    GstPad* pay_src = gst_element_get_static_pad(pay, "src");
    ok = ok && gst_pad_link(pay_src, sink) == GST_PAD_LINK_OK;
    gst_object_unref(pay_src);
  }
  if (sink != nullptr) gst_object_unref(sink);
  if (ok) {
    ok = gst_element_sync_state_with_parent(appsrc) && gst_element_sync_state_with_parent(pay);
  }
  gst_object_unref(appsrc);
  if (!ok) {
    track->Dispose();
    std::lock_guard lock(core.mutex);
    core.track.reset();
    throw RtcException(kCall, RtcException::kRuntimeError);
  }
  return track;
}

RtcVideoTrack::~RtcVideoTrack() { Dispose(); }

RtcEventQueue<RtcTrackEvent>& RtcVideoTrack::Events() { return core_->events; }

bool RtcVideoTrack::TrySendFrame(std::span<const uint8_t> access_unit) {
  auto& core = *core_;
  std::lock_guard lock(core.send_mutex);
  if (core.disposed || core.pipeline == nullptr) return false;
  if (access_unit.empty()) return true;
  GstClock* clock = gst_element_get_clock(core.pipeline);
  if (clock == nullptr) return false;  // not playing yet
  // The RTP timestamp follows the PTS (90 kHz of the monotonic clock); a PTS
  // of "now" also means the sinks' clock sync never waits.
  GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(core.pipeline);
  gst_object_unref(clock);
  if (GST_CLOCK_TIME_IS_VALID(core.last_pts) && now <= core.last_pts) now = core.last_pts + 1;
  core.last_pts = now;
  GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
  GST_BUFFER_PTS(buffer) = now;
  GST_BUFFER_DTS(buffer) = now;
  return gst_app_src_push_buffer(GST_APP_SRC(core.appsrc), buffer) == GST_FLOW_OK;
}

RtcVideoTrack::Counters RtcVideoTrack::ReadCounters() const {
  Counters counters;
  counters.DroppedForTest = core_->dropped_for_test;
  std::lock_guard lock(core_->rtx_mutex);
  if (core_->rtx != nullptr) {
    guint rtx_packets = 0;
    g_object_get(core_->rtx, "num-rtx-packets", &rtx_packets, nullptr);
    counters.RetransmittedPackets = rtx_packets;
  }
  return counters;
}

void RtcVideoTrack::Dispose() {
  if (core_) core_->Dispose();
}

}  // namespace trd::daemon::sessions
