// GLib and GStreamer glue of the WebRTC wrapper: owning references, signal
// data that keeps a wrapper's core alive, read access to buffers, and waiting
// for an engine promise. Internal to daemon/sessions.

#pragma once

#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace trd::daemon::sessions::detail {

// ---- owning references ----
//
// Each holds one reference and releases it with the library's function for
// its kind. A floating reference (a new element) that a bin takes is handed
// over with release(): the bin sinks it and owns it from then on.

struct GstObjectRelease {
  void operator()(gpointer object) const { gst_object_unref(object); }
};
struct GObjectRelease {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct MiniObjectRelease {
  void operator()(gpointer object) const { gst_mini_object_unref(GST_MINI_OBJECT_CAST(object)); }
};
struct GFreeRelease {
  void operator()(gpointer memory) const { g_free(memory); }
};
struct GErrorRelease {
  void operator()(GError* error) const { g_error_free(error); }
};
struct SdpMessageRelease {
  void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
struct SessionDescriptionRelease {
  void operator()(GstWebRTCSessionDescription* description) const {
    gst_webrtc_session_description_free(description);
  }
};

// Elements, pads, buses, clocks, factories and the engine's other GstObjects.
template <typename T>
using GstRef = std::unique_ptr<T, GstObjectRelease>;
// Plain GObjects (data channels, RTP sessions, the ICE agent).
template <typename T>
using GObjectRef = std::unique_ptr<T, GObjectRelease>;
// Caps, messages, promises.
template <typename T>
using MiniObjectRef = std::unique_ptr<T, MiniObjectRelease>;
using GText = std::unique_ptr<gchar, GFreeRelease>;
using GErrorRef = std::unique_ptr<GError, GErrorRelease>;
using SdpMessageRef = std::unique_ptr<GstSDPMessage, SdpMessageRelease>;
using SessionDescriptionRef =
    std::unique_ptr<GstWebRTCSessionDescription, SessionDescriptionRelease>;

// A reference of the caller's own to an object it borrows.
template <typename T>
GstRef<T> RefGst(T* object) {
  return GstRef<T>(static_cast<T*>(gst_object_ref(object)));
}
template <typename T>
GObjectRef<T> RefGObject(T* object) {
  return GObjectRef<T>(static_cast<T*>(g_object_ref(object)));
}

// The error's message, or `fallback` when there is none.
std::string ErrorText(const GError* error, const char* fallback = "");

// Read access to a buffer's bytes while the object lives.
class MappedBuffer {
 public:
  explicit MappedBuffer(GstBuffer* buffer);
  ~MappedBuffer();
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  // Empty when the buffer is null or couldn't be mapped.
  std::span<const uint8_t> Bytes() const;

 private:
  GstBuffer* buffer_;
  GstMapInfo map_{};
  bool mapped_ = false;
};

// ---- signal and probe data ----
//
// A signal handler, bus handler or pad probe is given a share of its
// wrapper's core, released by the closure's destroy notify. A callback that is
// still running while the wrapper is disposed so finds a live core whose
// queue is complete, and its event is dropped.

template <typename T>
struct Kept {
  std::shared_ptr<T> core;
};

template <typename T>
gpointer Keep(std::shared_ptr<T> core) {
  return new Kept<T>{std::move(core)};
}

// A GDestroyNotify.
template <typename T>
void ReleaseKept(gpointer data) {
  delete static_cast<Kept<T>*>(data);
}

// A GClosureNotify.
template <typename T>
void ReleaseKeptClosure(gpointer data, GClosure*) {
  ReleaseKept<T>(data);
}

template <typename T>
const std::shared_ptr<T>& KeptCore(gpointer data) {
  return static_cast<Kept<T>*>(data)->core;
}

template <typename T>
T& Core(gpointer data) {
  return *KeptCore<T>(data);
}

// Connects `callback` to `signal` of `instance` with a share of `core` as its
// data; returns the handler id.
template <typename T>
gulong Connect(gpointer instance, const char* signal, GCallback callback,
               const std::shared_ptr<T>& core) {
  return g_signal_connect_data(instance, signal, callback, Keep(core), &ReleaseKeptClosure<T>,
                               GConnectFlags(0));
}

// ---- engine promises ----

// Waits for a GstPromise with a time limit, so a stuck engine can't hang the
// daemon's caller.
class PromiseWaiter {
 public:
  PromiseWaiter();
  ~PromiseWaiter();
  PromiseWaiter(const PromiseWaiter&) = delete;
  PromiseWaiter& operator=(const PromiseWaiter&) = delete;

  GstPromise* get() { return promise_.get(); }

  struct Reply {
    bool replied = false;
    // Borrowed from the promise; may be null for a reply without content.
    const GstStructure* reply = nullptr;
  };
  Reply Wait();

 private:
  struct State;
  std::shared_ptr<State> state_;
  MiniObjectRef<GstPromise> promise_;
};

// Empty when the engine replied without an error; otherwise what went wrong.
std::string ReplyError(const PromiseWaiter::Reply& answer);

}  // namespace trd::daemon::sessions::detail
