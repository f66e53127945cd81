#include "daemon/sessions/rtc_data_channel.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

#include "daemon/sessions/rtc_cores.h"

namespace trd::daemon::sessions {

namespace detail {

namespace {

void OnChannelOpen(GstWebRTCDataChannel*, gpointer data) { Core<ChannelCore>(data).PostOpened(); }

void OnChannelClose(GstWebRTCDataChannel*, gpointer data) { Core<ChannelCore>(data).PostClosed(); }

void OnChannelError(GstWebRTCDataChannel*, GError* error, gpointer data) {
  Core<ChannelCore>(data).events.Post(RtcChannelError{ErrorText(error)});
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

}  // namespace

ChannelCore::Adopted ChannelCore::Adopt(GObjectRef<GstWebRTCDataChannel> channel, IRtcLog* log) {
  auto core = std::make_shared<ChannelCore>();
  core->channel = std::move(channel);
  core->log = log;
  GstWebRTCDataChannel* engine_channel = core->channel.get();
  gchar* label = nullptr;
  g_object_get(engine_channel, "label", &label, nullptr);
  const GText label_text(label);
  core->handlers = {
      Connect(engine_channel, "on-open", G_CALLBACK(OnChannelOpen), core),
      Connect(engine_channel, "on-close", G_CALLBACK(OnChannelClose), core),
      Connect(engine_channel, "on-error", G_CALLBACK(OnChannelError), core),
      Connect(engine_channel, "on-message-string", G_CALLBACK(OnChannelString), core),
      Connect(engine_channel, "on-message-data", G_CALLBACK(OnChannelData), core),
  };
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(engine_channel, "ready-state", &state, nullptr);
  if (state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN) core->PostOpened();

  std::shared_ptr<RtcDataChannel> wrapper(new RtcDataChannel());
  wrapper->label_ = label_text != nullptr ? label_text.get() : "";
  wrapper->core_ = core;
  return {std::move(wrapper), std::move(core)};
}

void ChannelCore::PostOpened() {
  if (!opened.exchange(true)) events.Post(RtcChannelOpened{});
}

void ChannelCore::PostClosed() {
  if (!closed.exchange(true)) events.Post(RtcChannelClosed{});
}

void ChannelCore::Dispose() {
  if (disposed.exchange(true)) return;
  events.Complete();
  std::lock_guard lock(use_mutex);
  if (channel != nullptr) {
    for (gulong id : handlers) g_signal_handler_disconnect(channel.get(), id);
    handlers.clear();
    gst_webrtc_data_channel_close(channel.get());
    channel.reset();
  }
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
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_string_full(core_->channel.get(), text.c_str(), &raw)) {
    const detail::GErrorRef error(raw);
    if (error != nullptr) {
      core_->log->Write(RtcLogLevel::Debug, fmt::format("The data channel {} refused a message: {}",
                                                        label_, detail::ErrorText(error.get())));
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
  g_object_get(core_->channel.get(), "buffered-amount", &amount, nullptr);
  return amount;
}

void RtcDataChannel::Close() {
  std::lock_guard lock(core_->use_mutex);
  if (core_->disposed || core_->channel == nullptr) return;
  gst_webrtc_data_channel_close(core_->channel.get());
}

bool RtcDataChannel::IsClosed() const { return core_->closed.load(); }

void RtcDataChannel::Dispose() {
  if (core_) core_->Dispose();
}

}  // namespace trd::daemon::sessions
