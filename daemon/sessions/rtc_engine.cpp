#include "daemon/sessions/rtc_engine.h"

#include <stdlib.h>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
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
std::mutex g_restriction_mutex;
std::optional<std::string> g_registry_path;

// The engine reads these when it starts: point them at the system's plugins only. Done once,
// right before the engine starts, inside the one-time binding.
void RestrictPluginLoading() {
  std::optional<std::string> registry;
  {
    std::lock_guard lock(g_restriction_mutex);
    registry = g_registry_path;
  }
  if (!registry) return;
  for (const char* name : {"GST_PLUGIN_PATH", "GST_PLUGIN_PATH_1_0", "GST_PLUGIN_SYSTEM_PATH",
                           "GST_PLUGIN_SCANNER", "GST_PLUGIN_SCANNER_1_0", "GST_REGISTRY"}) {
    ::unsetenv(name);
  }
  // An explicit system path also keeps the user's own plugin folders out.
  ::setenv("GST_PLUGIN_SYSTEM_PATH_1_0", TRD_GST_PLUGIN_DIR, 1);
  ::setenv("GST_REGISTRY_1_0", registry->c_str(), 1);
}

}  // namespace

void RtcEngine::Bind() {
  std::call_once(g_bind_once, [] {
    RestrictPluginLoading();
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

void RtcEngine::LoadOnlyFromTheSystem(std::string registry_path) {
  std::lock_guard lock(g_restriction_mutex);
  g_registry_path = std::move(registry_path);
}

const char* RtcEngine::SystemPluginFolder() { return TRD_GST_PLUGIN_DIR; }

}  // namespace trd::daemon::sessions
