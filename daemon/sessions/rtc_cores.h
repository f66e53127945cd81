// The state behind the WebRTC wrappers. Internal to daemon/sessions (and its
// test hooks).
//
// Each peer connection is a pipeline of its own:
//   appsrc ! rtph264pay ! webrtcbin (max-bundle), plus the data channels.
// Engine callbacks run on GStreamer's threads (webrtcbin's "webrtc:pc" thread,
// libnice's thread, the RTCP receive streaming thread). Each only turns its
// arguments into an event and posts it to the owning wrapper's queue; none
// calls back into webrtcbin. Every handler holds its core (see Kept in
// rtc_gst_glue.h), so a callback that runs while a wrapper is disposed finds
// a live, completed queue and its event is dropped.

#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "daemon/sessions/rtc_data_channel.h"
#include "daemon/sessions/rtc_gst_glue.h"
#include "daemon/sessions/rtc_peer_connection.h"
#include "daemon/sessions/rtc_video_track.h"

namespace trd::daemon::sessions::detail {

struct ChannelCore {
  RtcEventQueue<RtcChannelEvent> events;
  std::mutex use_mutex;  // guards `channel` against a concurrent Dispose
  GObjectRef<GstWebRTCDataChannel> channel;
  std::vector<gulong> handlers;
  std::atomic<bool> disposed{false};
  std::atomic<bool> opened{false};  // RtcChannelOpened told
  std::atomic<bool> closed{false};  // RtcChannelClosed told
  IRtcLog* log = nullptr;

  // Takes over `channel` (a reference of the caller's), connects its signals
  // and makes the wrapper. A channel that is open already (one the remote
  // side opened) is told so.
  struct Adopted {
    std::shared_ptr<RtcDataChannel> wrapper;
    std::shared_ptr<ChannelCore> core;
  };
  static Adopted Adopt(GObjectRef<GstWebRTCDataChannel> channel, IRtcLog* log);

  // The open and the close are each told once, whether the engine closed the
  // channel or the whole connection ended.
  void PostOpened();
  void PostClosed();
  void Dispose();
};

struct TrackCore {
  RtcEventQueue<RtcTrackEvent> events;
  std::mutex send_mutex;
  GstElement* pipeline = nullptr;  // borrowed; the peer connection keeps it
  GstRef<GstElement> appsrc;
  uint32_t ssrc = 0;
  int payload_type = 96;
  bool remb = false;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  std::atomic<bool> disposed{false};
  std::mutex rtx_mutex;
  GstRef<GstElement> rtx;  // the retransmission sender, once seen
  // The header extension id the viewer's answer gave the play-out delay; 0
  // until an answer took it (nothing is marked then).
  std::atomic<int> playout_delay_id{0};

  // One payload-specific feedback message from the viewer.
  void OnFeedback(guint packet_type, guint format, guint media_ssrc, GstBuffer* fci);
  // The engine's retransmission sender of this connection.
  void AdoptRetransmitter(GstElement* element);
  void Dispose();
};

// The RTP header extension by which the sender tells the viewer how long it
// may hold a frame before showing it.
inline constexpr char kPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";
// The id the offer gives it.
inline constexpr int kPlayoutDelayOfferedId = 5;

// Adds the play-out delay extension with id `id` to an RTP packet (writable),
// asking for no delay at all: the minimum and the maximum are both 0. Any
// one-byte extensions already there stay. False when the packet isn't RTP or
// has no room for it.
bool MarkNoPlayoutDelay(GstBuffer* packet, int id);

struct PeerCore {
  RtcEventQueue<RtcPeerEvent> events;
  RtcPeerOptions options;
  IRtcLog* log = &NullRtcLog::Instance();
  GstRef<GstElement> pipeline;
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
  std::vector<std::pair<GObjectRef<GObject>, gulong>> session_handlers;

  // Tells a connection state once; an ended connection also ends its
  // channels and its track.
  void PostState(RtcState state);
  std::shared_ptr<TrackCore> Track();
};

}  // namespace trd::daemon::sessions::detail
