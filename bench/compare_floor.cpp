// The comparison benchmark's floor: one GStreamer process that sends the screen to a browser
// over WebRTC with nothing of this system's own (ximagesrc ! videoconvert ! x264enc !
// rtph264pay ! webrtcbin). Its offer and candidates go out as JSON lines on standard output;
// the answer and the browser's candidates come in on standard input; the end of standard input
// ends it. Run by compare_bench, in its network.
//   compare_floor <X display> <encoder threads>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace json = boost::json;

GstElement* g_webrtc = nullptr;
std::mutex g_say_mutex;

void Say(const json::object& o) {
  std::lock_guard lock(g_say_mutex);
  std::cout << json::serialize(o) << std::endl;
}

void OnOffer(GstPromise* promise, gpointer) {
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                    &offer, nullptr);
  gst_promise_unref(promise);
  g_signal_emit_by_name(g_webrtc, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  Say({{"offer", text}});
  g_free(text);
  gst_webrtc_session_description_free(offer);
}

void OnNegotiationNeeded(GstElement* element, gpointer) {
  g_signal_emit_by_name(element, "create-offer", nullptr,
                        gst_promise_new_with_change_func(OnOffer, nullptr, nullptr));
}

void OnIceCandidate(GstElement*, guint line, gchar* candidate, gpointer) {
  Say({{"candidate", candidate}, {"line", line}});
}

int Run(const std::string& display, int threads) {
  gst_init(nullptr, nullptr);
  GError* error = nullptr;
  // The encoder's settings as close to the agent's as x264enc has them: zero latency, the same
  // preset, the same sliced threads, no B-frames, Constrained Baseline, 4 Mbit/s.
  const std::string description =
      "ximagesrc display-name=" + display +
      " use-damage=false show-pointer=false ! video/x-raw,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=superfast bitrate=4000 "
      "threads=" +
      std::to_string(threads) + " sliced-threads=" + (threads > 1 ? "true" : "false") +
      " bframes=0 ! video/x-h264,profile=constrained-baseline ! rtph264pay "
      "config-interval=-1 aggregate-mode=zero-latency ! "
      "application/x-rtp,media=video,encoding-name=H264,payload=96 ! "
      "webrtcbin name=webrtc bundle-policy=max-bundle";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    std::fprintf(stderr, "floor: %s\n", error ? error->message : "no pipeline");
    return 1;
  }
  g_webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "webrtc");
  // The private network has only loopback, which the ICE agent leaves out unless told.
  GObject* ice = nullptr;
  g_object_get(g_webrtc, "ice-agent", &ice, nullptr);
  gboolean added = FALSE;
  if (ice != nullptr) g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
  g_signal_connect(g_webrtc, "on-negotiation-needed", G_CALLBACK(OnNegotiationNeeded), nullptr);
  g_signal_connect(g_webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), nullptr);
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  std::thread reader([] {
    for (std::string line; std::getline(std::cin, line);) {
      boost::system::error_code ec;
      json::value v = json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto& o = v.as_object();
      if (o.contains("answer")) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(std::string(o.at("answer").as_string()).c_str(), &sdp);
        GstWebRTCSessionDescription* answer =
            gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        g_signal_emit_by_name(g_webrtc, "set-remote-description", answer, nullptr);
        gst_webrtc_session_description_free(answer);
      } else if (o.contains("candidate")) {
        g_signal_emit_by_name(g_webrtc, "add-ice-candidate", 0u,
                              std::string(o.at("candidate").as_string()).c_str());
      }
    }
    // The parent is gone.
    std::_Exit(0);
  });
  reader.detach();
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: compare_floor <X display> <encoder threads>\n");
    return 2;
  }
  return Run(argv[1], std::max(1, std::atoi(argv[2])));
}
