#include "indicator/local_clipboard.h"

#include <fmt/format.h>

#include <algorithm>

#include "indicator/grapheme_clusters.h"
#include "ipc/shared_limits.h"

namespace trd::indicator {

const std::vector<std::string>& LocalClipboard::skipMarks() {
  static const std::vector<std::string>* const marks = [] {
    auto* m = new std::vector<std::string>{std::string(concealedType), std::string(transientType)};
    std::sort(m->begin(), m->end());
    return m;
  }();
  return *marks;
}

std::shared_ptr<LocalClipboard> LocalClipboard::make(
    std::shared_ptr<Pasteboard> pasteboard, MayCross mayCross, Send send,
    std::shared_ptr<agent::shared::DeadlineScheduler> scheduler, IndicatorLog log,
    std::shared_ptr<base::SerialQueue> queue) {
  return std::shared_ptr<LocalClipboard>(
      new LocalClipboard(std::move(pasteboard), std::move(mayCross), std::move(send),
                         std::move(scheduler), std::move(log), std::move(queue)));
}

LocalClipboard::LocalClipboard(std::shared_ptr<Pasteboard> pasteboard, MayCross mayCross, Send send,
                               std::shared_ptr<agent::shared::DeadlineScheduler> scheduler,
                               IndicatorLog log, std::shared_ptr<base::SerialQueue> queue)
    : pasteboard_(std::move(pasteboard)),
      mayCross_(std::move(mayCross)),
      send_(std::move(send)),
      scheduler_(std::move(scheduler)),
      log_(std::move(log)),
      queue_(std::move(queue)) {}

void LocalClipboard::watch(const std::vector<agent::shared::ViewerSession>& sessions) {
  uint64_t generation;
  {
    std::lock_guard g(lock_);
    if (sessions == sessions_) return;
    sessions_ = sessions;
    pending_.reset();
    if (sessions.empty()) {
      generation = 0;
    } else {
      generation = ++generation_;
      seen_.reset();
    }
  }
  if (sessions.empty()) {
    log_.information("Not watching the clipboard.");
    return;
  }
  log_.information("Watching the clipboard: a connected session may use it.");
  queue_->Post([self = shared_from_this(), generation] { self->baseline(generation); });
}

void LocalClipboard::baseline(uint64_t generation) {
  const bool cross = mayCross_();
  const int64_t count = pasteboard_->changeCount();
  {
    std::lock_guard g(lock_);
    if (generation_ == generation && !seen_) {
      seen_ = count;
      crossable_ = cross;
    }
  }
  pollLater(generation);
}

void LocalClipboard::pollLater(uint64_t generation) {
  // The scheduler is shared and may outlive this clipboard: its entry holds it weakly.
  scheduler_->schedule(agent::shared::adding(scheduler_->now(), interval),
                       [weak = weak_from_this(), generation] {
                         auto self = weak.lock();
                         if (!self) return;
                         self->queue_->Post([self, generation] { self->poll(generation); });
                       });
}

void LocalClipboard::poll(uint64_t generation) {
  {
    std::lock_guard g(lock_);
    if (sessions_.empty() || generation_ != generation) return;
  }
  const bool cross = mayCross_();
  const int64_t count = pasteboard_->changeCount();
  std::optional<int64_t> seen;
  bool crossable;
  {
    std::lock_guard g(lock_);
    seen = seen_;
    crossable = crossable_;
    seen_ = count;
    crossable_ = cross;
  }
  if (!seen || *seen != count) {
    if (cross && crossable) {
      report(count, generation);
    } else {
      log_.information(
          "A local copy not sent: this session isn't on the console, or is locked, or wasn't at "
          "the last look.");
    }
  }
  pollLater(generation);
}

void LocalClipboard::report(int64_t changeCount, uint64_t generation) {
  const std::vector<std::string> types = pasteboard_->types();
  const bool marked = std::any_of(types.begin(), types.end(), [](const std::string& t) {
    return t == concealedType || t == transientType;
  });
  if (marked) {
    log_.information("A local copy marked for clipboard monitors to skip: not sent.");
    return;
  }
  const std::optional<std::string> text = pasteboard_->text();
  if (!text) return;
  if (pasteboard_->changeCount() != changeCount) return;
  if (!ipc::ClipboardLimits::fits(*text)) {
    log_.information("A local copy over the clipboard's cap: not sent.");
    return;
  }
  if (!mayCross_()) return;
  {
    std::lock_guard g(lock_);
    if (sessions_.empty() || generation_ != generation) return;
    send_(*text);
  }
  log_.information(fmt::format("Local clipboard text for the viewer: {} characters.",
                               GraphemeClusterCount(*text)));
}

void LocalClipboard::set(std::string text) {
  bool pending;
  {
    std::lock_guard g(lock_);
    pending = pending_.has_value();
    pending_ = std::move(text);
  }
  if (pending) return;  // the write already queued takes the newest text
  queue_->Post([self = shared_from_this()] { self->setPending(); });
}

void LocalClipboard::setPending() {
  std::optional<std::string> text;
  bool none;
  {
    std::lock_guard g(lock_);
    text.swap(pending_);
    none = sessions_.empty();
  }
  if (!text) return;
  if (none) {
    log_.information(
        "The viewer's clipboard text not set: no connected session may use the clipboard.");
    return;
  }
  if (!mayCross_()) {
    log_.information(
        "The viewer's clipboard text not set: this session isn't on the console, or is locked.");
    return;
  }
  const int64_t count = pasteboard_->write(*text);
  {
    std::lock_guard g(lock_);
    seen_ = count;
  }
  log_.information(
      fmt::format("The viewer's clipboard text set: {} characters.", GraphemeClusterCount(*text)));
}

}  // namespace trd::indicator
