#include "daemon/sessions/test_packet_loss.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <atomic>
#include <mutex>
#include <random>

#include "daemon/sessions/rtc_cores.h"

namespace trd::daemon::sessions::testing {

struct OutgoingVideoLoss::State {
  double share = 0;
  uint32_t ssrc = 0;
  int payload_type = 0;
  std::atomic<uint64_t> dropped{0};
  std::mutex mutex;  // guards what follows
  std::mt19937_64 random{std::random_device{}()};

  bool DropThis(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return false;
    const bool original = gst_rtp_buffer_get_payload_type(&rtp) == payload_type &&
                          gst_rtp_buffer_get_ssrc(&rtp) == ssrc;
    gst_rtp_buffer_unmap(&rtp);
    if (!original) return false;
    bool drop;
    {
      std::lock_guard lock(mutex);
      drop = std::uniform_real_distribution<double>(0, 1)(random) < share;
    }
    if (drop) dropped++;
    return drop;
  }
};

namespace {

using State = OutgoingVideoLoss::State;

GstPadProbeReturn OnOutgoingRtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& state = detail::Core<State>(data);
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    return state.DropThis(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    for (guint i = 0; i < gst_buffer_list_length(list);) {
      if (state.DropThis(gst_buffer_list_get(list, i))) {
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

// The RTP session's output, after the retransmission sender.
void OnSessionPadAdded(GstElement*, GstPad* pad, gpointer data) {
  const detail::GText name(gst_pad_get_name(pad));
  if (g_strcmp0(name.get(), "send_rtp_src") != 0) return;
  gst_pad_add_probe(
      pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      OnOutgoingRtp, detail::Keep(detail::KeptCore<State>(data)), &detail::ReleaseKept<State>);
}

// webrtcbin makes its RTP sessions when the connection negotiates.
void OnDeepElementAdded(GstBin*, GstBin*, GstElement* element, gpointer data) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (factory == nullptr ||
      g_strcmp0(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)), "rtpsession") != 0) {
    return;
  }
  detail::Connect(element, "pad-added", G_CALLBACK(OnSessionPadAdded),
                  detail::KeptCore<State>(data));
}

}  // namespace

std::shared_ptr<OutgoingVideoLoss> OutgoingVideoLoss::Inject(RtcPeerConnection& pc, double share,
                                                             uint32_t ssrc, int payload_type) {
  auto loss = std::make_shared<OutgoingVideoLoss>();
  loss->state_ = std::make_shared<State>();
  loss->state_->share = share;
  loss->state_->ssrc = ssrc;
  loss->state_->payload_type = payload_type;
  detail::Connect(detail::CoreOf(pc)->pipeline.get(), "deep-element-added",
                  G_CALLBACK(OnDeepElementAdded), loss->state_);
  return loss;
}

uint64_t OutgoingVideoLoss::Dropped() const { return state_->dropped; }

}  // namespace trd::daemon::sessions::testing
