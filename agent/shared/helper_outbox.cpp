#include "agent/shared/helper_outbox.h"

namespace trd::agent::shared {

bool HelperOutbox::post(HelperMessage message) {
  {
    std::lock_guard guard(lock_);
    if (closed_) return false;
    const bool room = static_cast<int64_t>(messages_.size()) < ipc::HelperOutboxLimits::capacity;
    if (const auto* frame = message.as<HelperMessage::VideoFrame>()) {
      if (static_cast<int64_t>(frames_.size()) >= ipc::HelperOutboxLimits::frameCapacity ||
          static_cast<int64_t>(frame->accessUnit.size()) > maxAccessUnitBytes) {
        return false;
      }
      frames_.push_back(std::move(message));
    } else if (message.as<HelperMessage::DesktopChanged>()) {
      // A held-over change is replaced rather than overtaken by a newer one.
      if (desktop_) {
        desktop_ = std::move(message);
      } else if (room) {
        messages_.push_back(std::move(message));
      } else {
        desktop_ = std::move(message);
      }
    } else if (message.as<HelperMessage::UserStoppedSharing>()) {
      if (room) {
        messages_.push_back(std::move(message));
      } else {
        userStop_ = std::move(message);
      }
    } else {
      if (!room) return false;
      messages_.push_back(std::move(message));
    }
  }
  condition_.notify_one();
  return true;
}

std::optional<HelperMessage> HelperOutbox::next() {
  std::unique_lock guard(lock_);
  while (!closed_) {
    if (!messages_.empty()) {
      HelperMessage m = std::move(messages_.front());
      messages_.pop_front();
      return m;
    }
    if (userStop_) {
      std::optional<HelperMessage> m = std::move(userStop_);
      userStop_.reset();
      return m;
    }
    if (desktop_) {
      std::optional<HelperMessage> m = std::move(desktop_);
      desktop_.reset();
      return m;
    }
    if (!frames_.empty()) {
      HelperMessage m = std::move(frames_.front());
      frames_.pop_front();
      return m;
    }
    condition_.wait(guard);
  }
  return std::nullopt;
}

void HelperOutbox::close() {
  {
    std::lock_guard guard(lock_);
    closed_ = true;
    messages_.clear();
    frames_.clear();
    desktop_.reset();
    userStop_.reset();
  }
  condition_.notify_all();
}

}  // namespace trd::agent::shared
