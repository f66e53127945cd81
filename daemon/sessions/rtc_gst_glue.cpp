#include "daemon/sessions/rtc_gst_glue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace trd::daemon::sessions::detail {

namespace {
// Only an engine that hangs reaches this: its answers take milliseconds, but on a machine loaded
// several times over a first offer (with its DTLS certificate) has taken more than 10 s. A
// session's stage gives its negotiation 30 s anyway.
constexpr auto kPromiseTimeout = std::chrono::seconds(30);
}  // namespace

std::string ErrorText(const GError* error, const char* fallback) {
  return error != nullptr && error->message != nullptr ? error->message : fallback;
}

MappedBuffer::MappedBuffer(GstBuffer* buffer) : buffer_(buffer) {
  mapped_ = buffer != nullptr && gst_buffer_map(buffer, &map_, GST_MAP_READ);
}

MappedBuffer::~MappedBuffer() {
  if (mapped_) gst_buffer_unmap(buffer_, &map_);
}

std::span<const uint8_t> MappedBuffer::Bytes() const {
  if (!mapped_) return {};
  return {map_.data, map_.size};
}

struct PromiseWaiter::State {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

PromiseWaiter::PromiseWaiter() : state_(std::make_shared<State>()) {
  promise_.reset(gst_promise_new_with_change_func(
      [](GstPromise*, gpointer data) {
        auto& state = Core<State>(data);
        {
          std::lock_guard lock(state.mutex);
          state.done = true;
        }
        state.changed.notify_all();
      },
      Keep(state_), &ReleaseKept<State>));
}

PromiseWaiter::~PromiseWaiter() = default;

PromiseWaiter::Reply PromiseWaiter::Wait() {
  std::unique_lock lock(state_->mutex);
  if (!state_->changed.wait_for(lock, kPromiseTimeout, [&] { return state_->done; })) {
    lock.unlock();
    gst_promise_interrupt(promise_.get());
    return {};
  }
  if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED) return {};
  return {true, gst_promise_get_reply(promise_.get())};
}

std::string ReplyError(const PromiseWaiter::Reply& answer) {
  if (!answer.replied) return "no answer from the engine";
  const GstStructure* reply = answer.reply;
  if (reply == nullptr || !gst_structure_has_field(reply, "error")) return {};
  GError* raw = nullptr;
  gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
  const GErrorRef error(raw);
  return ErrorText(error.get(), "error");
}

}  // namespace trd::daemon::sessions::detail
