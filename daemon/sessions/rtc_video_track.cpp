#include "daemon/sessions/rtc_video_track.h"

#include <fmt/format.h>
#include <gst/app/gstappsrc.h>
#include <gst/rtp/gstrtpbuffer.h>

#include "daemon/sessions/rtc_cores.h"
#include "daemon/sessions/rtc_rtcp.h"

namespace trd::daemon::sessions {

namespace detail {

void TrackCore::OnFeedback(guint packet_type, guint format, guint media_ssrc, GstBuffer* fci) {
  const MappedBuffer bytes(fci);
  if (auto event = ReadVideoFeedback(packet_type, format, media_ssrc, bytes.Bytes(), ssrc, remb)) {
    events.Post(std::move(*event));
  }
}

void TrackCore::AdoptRetransmitter(GstElement* element) {
  std::lock_guard lock(rtx_mutex);
  if (rtx == nullptr) rtx = RefGst(element);
}

void TrackCore::Dispose() {
  if (disposed.exchange(true)) return;
  events.Complete();
  // Waits for a send in progress; later sends see the flag.
  std::lock_guard lock(send_mutex);
  pipeline = nullptr;
}

bool MarkNoPlayoutDelay(GstBuffer* packet, int id) {
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (!gst_rtp_buffer_map(packet, GST_MAP_READWRITE, &rtp)) return false;
  // 12 bits of minimum and 12 bits of maximum, in units of 10 ms.
  const guint8 none[3] = {0, 0, 0};
  const bool added =
      gst_rtp_buffer_add_extension_onebyte_header(&rtp, static_cast<guint8>(id), none, sizeof none);
  gst_rtp_buffer_unmap(&rtp);
  return added;
}

namespace {

// Marks every packet the payloader makes once the viewer agreed to the
// extension. A remote desktop is interactive: the viewer shows each frame as
// soon as it is decoded rather than holding it to smooth out jitter.
GstPadProbeReturn OnPayloaded(GstPad*, GstPadProbeInfo* info, gpointer data) {
  const int id = KeptCore<TrackCore>(data)->playout_delay_id.load();
  if (id == 0) return GST_PAD_PROBE_OK;
  if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
    GstBuffer* packet = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    MarkNoPlayoutDelay(packet, id);
    GST_PAD_PROBE_INFO_DATA(info) = packet;
  } else if ((GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
      MarkNoPlayoutDelay(gst_buffer_list_get_writable(list, i), id);
    }
    GST_PAD_PROBE_INFO_DATA(info) = list;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

}  // namespace detail

using detail::GstRef;
using detail::MiniObjectRef;
using detail::TrackCore;

RtcH264Level RtcH264LevelFor(uint32_t width, uint32_t height) {
  return uint64_t(width) * height <= 1280u * 720u ? RtcH264Level::Level31 : RtcH264Level::Level40;
}

std::shared_ptr<RtcVideoTrack> RtcVideoTrack::Add(RtcPeerConnection& pc, uint32_t ssrc,
                                                  int payload_type, const std::string& mid,
                                                  const std::string& name, bool remb_wanted,
                                                  RtcH264Level level) {
  constexpr const char* kCall = "add-transceiver";
  auto& core = *detail::CoreOf(pc);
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
  // New elements come floating; the pipeline sinks them when they are added.
  GstRef<GstElement> appsrc(gst_element_factory_make("appsrc", nullptr));
  GstRef<GstElement> pay(gst_element_factory_make("rtph264pay", nullptr));
  if (appsrc == nullptr || pay == nullptr) throw RtcException(kCall, RtcException::kNotAvailable);
  const MiniObjectRef<GstCaps> source_caps(gst_caps_new_simple(
      "video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING,
      "au", "profile", G_TYPE_STRING, "constrained-baseline", "level", G_TYPE_STRING,
      level40 ? "4" : "3.1", nullptr));
  g_object_set(appsrc.get(), "caps", source_caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
               "do-timestamp", FALSE, "max-bytes", guint64(64) << 20, nullptr);
  g_object_set(pay.get(), "pt", guint(payload_type), "ssrc", guint(ssrc), "mtu", 1200u,
               "config-interval", -1, nullptr);
  gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");

  auto track_core = std::make_shared<TrackCore>();
  track_core->pipeline = core.pipeline.get();
  track_core->appsrc = detail::RefGst(appsrc.get());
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

  // From here the pipeline owns both elements; the names below are borrowed.
  GstElement* source = appsrc.release();
  GstElement* payloader = pay.release();
  gst_bin_add_many(GST_BIN(core.pipeline.get()), source, payloader, nullptr);
  const GstRef<GstPad> sink(gst_element_request_pad_simple(core.webrtc, "sink_%u"));
  bool ok = sink != nullptr && gst_element_link(source, payloader);
  if (ok) {
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(sink.get()), "msid") != nullptr) {
      g_object_set(sink.get(), "msid", name.c_str(), nullptr);
    }
    GstWebRTCRTPTransceiver* raw_transceiver = nullptr;
    g_object_get(sink.get(), "transceiver", &raw_transceiver, nullptr);
    const GstRef<GstWebRTCRTPTransceiver> transceiver(raw_transceiver);
    ok = transceiver != nullptr;
    if (ok) {
      const std::string caps_text = fmt::format(
          "application/x-rtp,media=video,encoding-name=H264,payload={},clock-rate=90000,"
          "packetization-mode=(string)1,profile-level-id=(string){},"
          "level-asymmetry-allowed=(string)1,a-mid=(string){},ssrc=(uint){},"
          "extmap-{}=(string){}",
          payload_type, level40 ? "42e028" : "42e01f", mid, ssrc, detail::kPlayoutDelayOfferedId,
          detail::kPlayoutDelayUri);
      const MiniObjectRef<GstCaps> preferences(gst_caps_from_string(caps_text.c_str()));
      g_object_set(transceiver.get(), "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                   "do-nack", TRUE, "codec-preferences", preferences.get(), nullptr);
    }
    const GstRef<GstPad> pay_src(gst_element_get_static_pad(payloader, "src"));
    ok = ok && gst_pad_link(pay_src.get(), sink.get()) == GST_PAD_LINK_OK;
    if (ok) {
      gst_pad_add_probe(
          pay_src.get(),
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          &detail::OnPayloaded, detail::Keep(track_core), &detail::ReleaseKept<TrackCore>);
    }
  }
  if (ok) {
    ok =
        gst_element_sync_state_with_parent(source) && gst_element_sync_state_with_parent(payloader);
  }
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
  const GstRef<GstClock> clock(gst_element_get_clock(core.pipeline));
  if (clock == nullptr) return false;  // not playing yet
  // The RTP timestamp follows the PTS (90 kHz of the monotonic clock); a PTS
  // of "now" also means the sinks' clock sync never waits.
  GstClockTime now = gst_clock_get_time(clock.get()) - gst_element_get_base_time(core.pipeline);
  if (GST_CLOCK_TIME_IS_VALID(core.last_pts) && now <= core.last_pts) now = core.last_pts + 1;
  core.last_pts = now;
  GstBuffer* buffer = gst_buffer_new_memdup(access_unit.data(), access_unit.size());
  GST_BUFFER_PTS(buffer) = now;
  GST_BUFFER_DTS(buffer) = now;
  // The source takes the buffer.
  return gst_app_src_push_buffer(GST_APP_SRC(core.appsrc.get()), buffer) == GST_FLOW_OK;
}

RtcVideoTrack::Counters RtcVideoTrack::ReadCounters() const {
  Counters counters;
  std::lock_guard lock(core_->rtx_mutex);
  if (core_->rtx != nullptr) {
    guint rtx_packets = 0;
    g_object_get(core_->rtx.get(), "num-rtx-packets", &rtx_packets, nullptr);
    counters.RetransmittedPackets = rtx_packets;
  }
  return counters;
}

void RtcVideoTrack::Dispose() {
  if (core_) core_->Dispose();
}

}  // namespace trd::daemon::sessions
