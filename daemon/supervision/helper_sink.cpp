#include "daemon/supervision/helper_sink.h"

#include <algorithm>

#include "daemon/supervision/helper_status.h"

namespace trd::daemon::supervision {

CompositeHelperSink::CompositeHelperSink(std::vector<std::shared_ptr<IHelperSink>> sinks)
    : sinks_(std::move(sinks)) {
  sinks_.erase(std::remove(sinks_.begin(), sinks_.end(), nullptr), sinks_.end());
}

boost::asio::awaitable<void> CompositeHelperSink::OnHelperMessageAsync(
    const pb::HelperToService& message, const ConsoleView& view) {
  for (const auto& sink : sinks_) co_await sink->OnHelperMessageAsync(message, view);
}

void CompositeHelperSink::OnHelperChanged() {
  for (const auto& sink : sinks_) sink->OnHelperChanged();
}

void CompositeHelperSink::OnConsoleMoving(ConsoleOwnerKind kind) {
  for (const auto& sink : sinks_) sink->OnConsoleMoving(kind);
}

void FrameWatch::Health(const std::vector<pb::HelperFault>& faults, int64_t now) {
  bool works = std::all_of(faults.begin(), faults.end(), HelperStatusSnapshot::LeavesCapture);
  if (capture_broken_.load() && works) capture_back_at_.store(now);
  capture_broken_.store(!works);
}

bool FrameWatch::Check(bool video_on, int64_t since, int64_t now, int64_t timeout_ms) {
  if (!video_on || capture_broken_.load()) return false;
  int64_t start = std::max({since, last_frame_.load(), capture_back_at_.load()});
  if (now - start < timeout_ms) return false;
  stopped_.store(true);
  return true;
}

}  // namespace trd::daemon::supervision
