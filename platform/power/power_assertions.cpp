#include "platform/power/power_assertions.h"

#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>

namespace trd::platform::power {

struct X11PowerAssertions::Held {
  xcb_connection_t* connection = nullptr;
  ~Held() {
    if (!connection) return;
    if (!xcb_connection_has_error(connection)) {
      xcb_screensaver_suspend(connection, 0);
      xcb_flush(connection);
    }
    xcb_disconnect(connection);
  }
};

X11PowerAssertions::X11PowerAssertions(std::string display_name)
    : display_name_(std::move(display_name)) {}
X11PowerAssertions::~X11PowerAssertions() = default;

std::variant<AssertionId, int32_t> X11PowerAssertions::CreateWithName(const std::string& type,
                                                                      uint32_t level,
                                                                      const std::string& name) {
  if (type != kPreventUserIdleDisplaySleep || level != kAssertionLevelOn || name.empty())
    return kReturnBadArgument;
  auto held = std::make_unique<Held>();
  held->connection = xcb_connect(display_name_.empty() ? nullptr : display_name_.c_str(), nullptr);
  if (xcb_connection_has_error(held->connection)) return kReturnNotAttached;
  const xcb_query_extension_reply_t* ext =
      xcb_get_extension_data(held->connection, &xcb_screensaver_id);
  if (!ext || !ext->present) return kReturnNotAttached;
  std::free(xcb_screensaver_query_version_reply(
      held->connection, xcb_screensaver_query_version(held->connection, 1, 1), nullptr));
  xcb_generic_error_t* error =
      xcb_request_check(held->connection, xcb_screensaver_suspend_checked(held->connection, 1));
  if (error) {
    std::free(error);
    return kReturnNotAttached;
  }
  // A screen saver that is already on goes off, as user activity would do.
  xcb_force_screen_saver(held->connection, XCB_SCREEN_SAVER_RESET);
  xcb_flush(held->connection);
  std::lock_guard lock(mutex_);
  const AssertionId id = next_id_++;
  held_[id] = std::move(held);
  return id;
}

int32_t X11PowerAssertions::Release(AssertionId id) {
  std::unique_ptr<Held> held;
  {
    std::lock_guard lock(mutex_);
    auto it = held_.find(id);
    if (it == held_.end()) return kReturnNotFound;
    held = std::move(it->second);
    held_.erase(it);
  }
  return kReturnSuccess;
}

std::variant<AssertionId, int32_t> RecordingPowerAssertions::CreateWithName(
    const std::string& type, uint32_t level, const std::string& name) {
  std::lock_guard lock(mutex_);
  Call call{Call::kCreate, type, level, name, 0};
  if (refuse_with_ != kReturnSuccess) {
    calls_.push_back(call);
    return refuse_with_;
  }
  call.id = next_id_++;
  calls_.push_back(call);
  held_.push_back(call.id);
  return call.id;
}

int32_t RecordingPowerAssertions::Release(AssertionId id) {
  std::lock_guard lock(mutex_);
  calls_.push_back({Call::kRelease, "", 0, "", id});
  auto it = std::find(held_.begin(), held_.end(), id);
  if (it == held_.end()) return kReturnNotFound;
  held_.erase(it);
  return kReturnSuccess;
}

void RecordingPowerAssertions::RefuseWith(int32_t code) {
  std::lock_guard lock(mutex_);
  refuse_with_ = code;
}

std::vector<RecordingPowerAssertions::Call> RecordingPowerAssertions::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

int RecordingPowerAssertions::held() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(held_.size());
}

}  // namespace trd::platform::power
