#include "daemon/sessions/rtc_engine.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <string>

#include "daemon/sessions/rtc_exception.h"
#include "daemon/sessions/rtc_gst_glue.h"

namespace trd::daemon::sessions {

namespace {

// Elements a session's pipeline is built from; binding checks each of them.
constexpr const char* kRequiredElements[] = {
    "webrtcbin",   "appsrc",      "rtph264pay", "rtpbin",  "rtprtxsend", "nicesrc", "nicesink",
    "dtlssrtpenc", "dtlssrtpdec", "srtpenc",    "srtpdec", "sctpenc",    "sctpdec",
};

std::once_flag g_bind_once;
std::atomic<bool> g_bound{false};
std::string g_bind_error;

}  // namespace

void RtcEngine::Bind() {
  std::call_once(g_bind_once, [] {
    GError* raw = nullptr;
    if (!gst_init_check(nullptr, nullptr, &raw)) {
      const detail::GErrorRef error(raw);
      g_bind_error = fmt::format("The WebRTC engine can't be started: {}.",
                                 detail::ErrorText(error.get(), "unknown error"));
      return;
    }
    for (const char* name : kRequiredElements) {
      const detail::GstRef<GstElementFactory> factory(gst_element_factory_find(name));
      if (factory == nullptr) {
        g_bind_error = fmt::format("The WebRTC engine lacks its element \"{}\".", name);
        return;
      }
    }
    g_bound = true;
  });
  if (!g_bound) throw RtcEngineUnavailable(g_bind_error);
}

bool RtcEngine::IsBound() { return g_bound; }

}  // namespace trd::daemon::sessions
