#include "daemon/sessions/rtc_peer_connection.h"

#include <fmt/format.h>

#include <cstring>

#include "daemon/sessions/rtc_cores.h"
#include "daemon/sessions/rtc_sdp.h"

namespace trd::daemon::sessions {

namespace detail {

void PeerCore::PostState(RtcState state) {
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

std::shared_ptr<TrackCore> PeerCore::Track() {
  std::lock_guard lock(mutex);
  return track;
}

const std::shared_ptr<PeerCore>& CoreOf(RtcPeerConnection& pc) { return pc.core_; }

}  // namespace detail

using detail::ChannelCore;
using detail::Connect;
using detail::Core;
using detail::GObjectRef;
using detail::GstRef;
using detail::PeerCore;
using detail::PromiseWaiter;
using detail::ReplyError;
using detail::TrackCore;

namespace {

// ---- engine callbacks ----

void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto& core = Core<PeerCore>(data);
  if (candidate == nullptr || *candidate == '\0') return;
  std::optional<std::string> mid;
  {
    std::lock_guard lock(core.mutex);
    if (mline < core.mids.size()) mid = core.mids[mline];
  }
  core.events.Post(RtcLocalCandidate{WithoutAttributePrefix(candidate), std::move(mid)});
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
  auto adopted = ChannelCore::Adopt(detail::RefGObject(channel), core.log);
  {
    std::lock_guard lock(core.mutex);
    core.channels.push_back(adopted.core);
  }
  if (!core.events.Post(RtcDataChannelReceived{adopted.wrapper})) adopted.wrapper->Dispose();
}

void OnFeedbackRtcp(GObject*, guint type, guint fbtype, guint, guint media_ssrc, GstBuffer* fci,
                    gpointer data) {
  if (auto track = Core<PeerCore>(data).Track()) track->OnFeedback(type, fbtype, media_ssrc, fci);
}

void OnReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto& core = Core<PeerCore>(data);
  if (!core.report_rtcp || buffer == nullptr) return;
  const detail::MappedBuffer packet(buffer);
  const auto bytes = packet.Bytes();
  if (!bytes.empty()) core.events.Post(RtcRtcpReceived{{bytes.begin(), bytes.end()}});
}

void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  const auto& kept = detail::KeptCore<PeerCore>(data);
  auto& core = *kept;
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr) return;
  const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
  if (g_strcmp0(name, "rtpsession") == 0) {
    GObject* raw_session = nullptr;
    g_object_get(element, "internal-session", &raw_session, nullptr);
    const GObjectRef<GObject> session(raw_session);
    if (session != nullptr) {
      const gulong feedback =
          Connect(session.get(), "on-feedback-rtcp", G_CALLBACK(OnFeedbackRtcp), kept);
      const gulong receiving =
          Connect(session.get(), "on-receiving-rtcp", G_CALLBACK(OnReceivingRtcp), kept);
      std::lock_guard lock(core.mutex);
      core.session_handlers.emplace_back(detail::RefGObject(session.get()), feedback);
      core.session_handlers.emplace_back(detail::RefGObject(session.get()), receiving);
    }
  } else if (g_strcmp0(name, "rtprtxsend") == 0) {
    // webrtcbin keeps 500 packets for retransmission; a 1080p keyframe alone
    // can take more.
    g_object_set(element, "max-size-packets", 1024u, nullptr);
    if (auto track = core.Track()) track->AdoptRetransmitter(element);
  }
}

GstBusSyncReply OnBusMessage(GstBus*, GstMessage* message, gpointer data) {
  // A sync handler that drops a message releases it.
  const detail::MiniObjectRef<GstMessage> owned(message);
  auto& core = Core<PeerCore>(data);
  const GstMessageType type = GST_MESSAGE_TYPE(message);
  if (type != GST_MESSAGE_ERROR && type != GST_MESSAGE_WARNING) return GST_BUS_DROP;
  GError* raw_error = nullptr;
  gchar* raw_debug = nullptr;
  if (type == GST_MESSAGE_ERROR) {
    gst_message_parse_error(message, &raw_error, &raw_debug);
  } else {
    gst_message_parse_warning(message, &raw_error, &raw_debug);
  }
  const detail::GErrorRef error(raw_error);
  const detail::GText debug(raw_debug);
  const char* source =
      GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "pipeline";
  const std::string text =
      fmt::format("WebRTC engine {} from {}: {}", type == GST_MESSAGE_ERROR ? "error" : "warning",
                  source, detail::ErrorText(error.get()));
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
  return GST_BUS_DROP;
}

}  // namespace

std::shared_ptr<RtcPeerConnection> RtcPeerConnection::Create(
    const std::vector<std::string>& ice_urls, RtcPeerOptions options) {
  RtcEngine::Bind();
  std::shared_ptr<RtcPeerConnection> pc(new RtcPeerConnection());
  auto core = std::make_shared<PeerCore>();
  core->options = std::move(options);
  if (core->options.Log != nullptr) core->log = core->options.Log;
  static std::atomic<uint64_t> counter{0};
  const std::string name = fmt::format("webrtc-{}", ++counter);
  core->pipeline.reset(gst_pipeline_new(name.c_str()));
  GstRef<GstElement> webrtc(gst_element_factory_make("webrtcbin", nullptr));
  if (core->pipeline == nullptr || webrtc == nullptr) {
    throw RtcException("webrtcbin", RtcException::kNotAvailable);
  }
  // A new pipeline's reference is floating: it becomes the core's own. The
  // pipeline sinks webrtcbin's when it is added, and owns it from then on.
  gst_object_ref_sink(core->pipeline.get());
  core->webrtc = webrtc.release();
  GstElement* pipeline = core->pipeline.get();
  pc->core_ = core;
  // Timestamps come from the monotonic system clock (see TrySendFrame).
  {
    const GstRef<GstClock> clock(gst_system_clock_obtain());
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock.get());
  }
  gst_bin_add(GST_BIN(pipeline), core->webrtc);
  g_object_set(core->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  // The engine takes one STUN server, the first given, and any number of TURN servers.
  bool have_stun = false;
  for (const auto& url : ice_urls) {
    if (url.rfind("stun://", 0) == 0) {
      if (have_stun) continue;
      have_stun = true;
      g_object_set(core->webrtc, "stun-server", url.c_str(), nullptr);
    } else if (url.rfind("turn://", 0) == 0 || url.rfind("turns://", 0) == 0) {
      gboolean added = FALSE;
      g_signal_emit_by_name(core->webrtc, "add-turn-server", url.c_str(), &added);
      if (!added) core->log->Write(RtcLogLevel::Warning, "The engine refused a TURN server.");
    }
  }

  GstWebRTCICE* raw_ice = nullptr;
  g_object_get(core->webrtc, "ice-agent", &raw_ice, nullptr);
  const GstRef<GstWebRTCICE> ice(raw_ice);
  if (ice != nullptr) {
    for (const auto& address : core->options.LocalAddresses) {
      gboolean added = FALSE;
      g_signal_emit_by_name(ice.get(), "add-local-ip-address", address.c_str(), &added);
    }
    GObject* raw_agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice.get()), "agent") != nullptr) {
      g_object_get(ice.get(), "agent", &raw_agent, nullptr);
    }
    const GObjectRef<GObject> agent(raw_agent);
    if (agent != nullptr) {
      // Without connectivity checks as keepalives a vanished viewer would stay
      // connected for ever; with them the connection reaches failed.
      g_object_set(agent.get(), "keepalive-conncheck", TRUE, nullptr);
    }
  }

  Connect(core->webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), core);
  Connect(core->webrtc, "notify::connection-state", G_CALLBACK(OnConnectionState), core);
  Connect(core->webrtc, "notify::ice-gathering-state", G_CALLBACK(OnGatheringState), core);
  Connect(core->webrtc, "on-data-channel", G_CALLBACK(OnRemoteDataChannel), core);
  Connect(pipeline, "deep-element-added", G_CALLBACK(OnDeepElementAdded), core);
  {
    const GstRef<GstBus> bus(gst_element_get_bus(pipeline));
    gst_bus_set_sync_handler(bus.get(), OnBusMessage, detail::Keep(core),
                             &detail::ReleaseKept<PeerCore>);
  }

  // Data channels can be created only once the element is READY.
  if (gst_element_set_state(pipeline, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
    pc->Dispose();
    throw RtcException("set-state", RtcException::kRuntimeError);
  }
  return pc;
}

RtcPeerConnection::~RtcPeerConnection() { Dispose(); }

RtcEventQueue<RtcPeerEvent>& RtcPeerConnection::Events() { return core_->events; }

bool RtcPeerConnection::IsDisposed() const { return core_->disposed; }

std::optional<RtcState> RtcPeerConnection::State() const {
  const int state = core_->last_state.load();
  if (state < 0) return std::nullopt;
  return static_cast<RtcState>(state);
}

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
  GstSDPMessage* raw_message = nullptr;
  const bool parsed =
      !sdp.empty() && gst_sdp_message_new_from_text(sdp.c_str(), &raw_message) == GST_SDP_OK;
  detail::SdpMessageRef message(raw_message);
  if (!parsed || gst_sdp_message_medias_len(message.get()) == 0) {
    throw RtcException(kCall, RtcException::kInvalidArgument);
  }
  // The description takes the message.
  const detail::SessionDescriptionRef description(
      gst_webrtc_session_description_new(sdp_type, message.release()));
  PromiseWaiter waiter;
  g_signal_emit_by_name(core_->webrtc, "set-remote-description", description.get(), waiter.get());
  const std::string error = ReplyError(waiter.Wait());
  if (!error.empty()) {
    core_->log->Write(RtcLogLevel::Warning,
                      fmt::format("The engine refused the remote description: {}", error));
    throw RtcException(kCall, RtcException::kRuntimeError);
  }
  // The viewer may be told to show frames at once only when its answer took
  // the extension.
  if (sdp_type == GST_WEBRTC_SDP_TYPE_ANSWER) {
    if (auto track = core_->Track()) {
      track->playout_delay_id = ExtensionIdOf(sdp, detail::kPlayoutDelayUri);
    }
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
  const std::string text = WithoutAttributePrefix(candidate);
  // An empty candidate marks the end of the viewer's candidates.
  if (text.empty()) return;
  if (text.rfind("candidate:", 0) != 0) throw RtcException(kCall, RtcException::kInvalidArgument);
  // A host candidate named in mDNS is not handed to the engine. The engine's ICE agent would
  // resolve the name with a task that holds the agent and reports to GLib's default main
  // context, which this process never runs: the agent, its thread and its sockets would
  // outlive the pipeline, and the agent's next "gathering done" would walk the transports
  // the pipeline took with it and crash the daemon. The viewer's connectivity checks reach
  // this side's own candidates all the same, and its address is learnt from them.
  if (NamesMdnsHost(text)) {
    core_->log->Write(RtcLogLevel::Debug,
                      "A viewer's candidate named in mDNS was left out; its address comes with "
                      "the viewer's connectivity checks.");
    return;
  }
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
  GstWebRTCDataChannel* raw_channel = nullptr;
  g_signal_emit_by_name(core_->webrtc, "create-data-channel", label.c_str(), nullptr, &raw_channel);
  GObjectRef<GstWebRTCDataChannel> channel(raw_channel);
  if (channel == nullptr) throw RtcException(kCall, RtcException::kRuntimeError);
  auto adopted = ChannelCore::Adopt(std::move(channel), core_->log);
  bool negotiate = false;
  {
    std::lock_guard lock(core_->mutex);
    core_->channels.push_back(adopted.core);
    ++core_->created_channels;
    if (!core_->negotiating && core_->created_channels >= core_->options.DataChannelsBeforeOffer) {
      core_->negotiating = true;
      negotiate = true;
    }
  }
  if (negotiate) StartNegotiation();
  return adopted.wrapper;
}

void RtcPeerConnection::StartNegotiation() {
  if (gst_element_set_state(core_->pipeline.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    core_->PostState(RtcState::Failed);
    throw RtcException("set-state", RtcException::kRuntimeError);
  }
  std::string sdp;
  {
    PromiseWaiter waiter;
    g_signal_emit_by_name(core_->webrtc, "create-offer", nullptr, waiter.get());
    const auto answer = waiter.Wait();
    const std::string error = ReplyError(answer);
    GstWebRTCSessionDescription* raw_offer = nullptr;
    if (error.empty() && answer.reply != nullptr) {
      gst_structure_get(answer.reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw_offer,
                        nullptr);
    }
    const detail::SessionDescriptionRef offer(raw_offer);
    if (offer == nullptr) {
      core_->log->Write(RtcLogLevel::Warning, fmt::format("The engine made no offer: {}",
                                                          error.empty() ? "no offer" : error));
      throw RtcException("create-offer", RtcException::kRuntimeError);
    }
    const detail::GText text(gst_sdp_message_as_text(offer->sdp));
    sdp = text.get();
  }
  auto track = core_->Track();
  sdp = AmendOffer(sdp, track != nullptr && track->remb,
                   track != nullptr ? track->payload_type : 96, RtcDataChannel::kMaxMessageSize);
  GstSDPMessage* raw_message = nullptr;
  const bool parsed = gst_sdp_message_new_from_text(sdp.c_str(), &raw_message) == GST_SDP_OK;
  detail::SdpMessageRef message(raw_message);
  if (!parsed) throw RtcException("set-local-description", RtcException::kInvalidArgument);
  {
    std::lock_guard lock(core_->mutex);
    core_->mids = MidsOf(sdp);
  }
  // The offer is told before it is set, so that it always precedes the
  // candidates that setting it starts to gather.
  core_->events.Post(RtcLocalDescription{sdp, "offer"});
  const detail::SessionDescriptionRef description(
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, message.release()));
  PromiseWaiter waiter;
  g_signal_emit_by_name(core_->webrtc, "set-local-description", description.get(), waiter.get());
  const std::string error = ReplyError(waiter.Wait());
  if (!error.empty()) {
    core_->log->Write(RtcLogLevel::Warning,
                      fmt::format("The engine refused its own offer: {}", error));
    core_->PostState(RtcState::Failed);
    throw RtcException("set-local-description", RtcException::kRuntimeError);
  }
}

void RtcPeerConnection::ReportReceivedPackets() { core_->report_rtcp = true; }

std::vector<std::string> RtcPeerConnection::RemoteCertificates() {
  std::lock_guard op(core_->op_mutex);
  if (core_->disposed) throw RtcException("remote-certificate", RtcException::kNotAvailable);
  // With max-bundle the media and the data channels mostly share one transport.
  std::vector<GObjectRef<GObject>> transports;
  const auto add = [&transports](GObject* owner) {
    if (owner == nullptr ||
        g_object_class_find_property(G_OBJECT_GET_CLASS(owner), "transport") == nullptr) {
      return;
    }
    GObject* raw = nullptr;
    g_object_get(owner, "transport", &raw, nullptr);
    GObjectRef<GObject> transport(raw);
    if (transport == nullptr) return;
    for (const auto& known : transports) {
      if (known.get() == transport.get()) return;
    }
    transports.push_back(std::move(transport));
  };
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(core_->webrtc, "get-transceivers", &transceivers);
  if (transceivers != nullptr) {
    for (guint i = 0; i < transceivers->len; ++i) {
      GstWebRTCRTPTransceiver* transceiver =
          g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      GObject* raw_sender = nullptr;
      g_object_get(transceiver, "sender", &raw_sender, nullptr);
      const GObjectRef<GObject> sender(raw_sender);
      add(sender.get());
    }
    g_array_unref(transceivers);
  }
  GObject* raw_sctp = nullptr;
  g_object_get(core_->webrtc, "sctp-transport", &raw_sctp, nullptr);
  const GObjectRef<GObject> sctp(raw_sctp);
  add(sctp.get());

  std::vector<std::string> certificates;
  for (const auto& transport : transports) {
    gchar* raw_pem = nullptr;
    g_object_get(transport.get(), "remote-certificate", &raw_pem, nullptr);
    const detail::GText pem(raw_pem);
    certificates.emplace_back(pem != nullptr ? pem.get() : "");
  }
  return certificates;
}

void RtcPeerConnection::Dispose() {
  if (!core_) return;
  std::lock_guard op(core_->op_mutex);
  if (core_->disposed.exchange(true)) return;
  auto core = core_;
  core->events.Complete();
  std::vector<std::shared_ptr<ChannelCore>> channels;
  std::shared_ptr<TrackCore> track;
  std::vector<std::pair<GObjectRef<GObject>, gulong>> session_handlers;
  {
    std::lock_guard lock(core->mutex);
    channels = core->channels;
    track = core->track;
    session_handlers.swap(core->session_handlers);
  }
  for (auto& channel : channels) channel->Dispose();
  if (track) track->Dispose();
  // Stopping the pipeline joins its streaming threads and webrtcbin's own.
  gst_element_set_state(core->pipeline.get(), GST_STATE_NULL);
  for (auto& [session, id] : session_handlers) {
    if (g_signal_handler_is_connected(session.get(), id)) {
      g_signal_handler_disconnect(session.get(), id);
    }
  }
  session_handlers.clear();
  g_signal_handlers_disconnect_matched(core->webrtc, G_SIGNAL_MATCH_FUNC, 0, 0, nullptr,
                                       reinterpret_cast<gpointer>(OnIceCandidate), nullptr);
  {
    const GstRef<GstBus> bus(gst_element_get_bus(core->pipeline.get()));
    gst_bus_set_sync_handler(bus.get(), nullptr, nullptr, nullptr);
  }
  {
    std::lock_guard lock(core->mutex);
    core->channels.clear();
    core->track.reset();
  }
  // Releasing the pipeline drops the remaining signal closures and with them
  // their references to the core.
  core->webrtc = nullptr;
  core->pipeline.reset();
}

}  // namespace trd::daemon::sessions
