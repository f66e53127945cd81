#include "daemon/supervision/grants_watch.h"

#include <algorithm>

namespace trd::daemon::supervision {

void GrantsWatch::SetFrom(const std::vector<pb::HelperFault>& faults) {
  auto has = [&](pb::HelperFault f) {
    return std::find(faults.begin(), faults.end(), f) != faults.end();
  };
  screen_recording_.store(Write(has(pb::HELPER_FAULT_SCREEN_RECORDING_DENIED)));
  accessibility_.store(Write(has(pb::HELPER_FAULT_ACCESSIBILITY_DENIED)));
  if (has(pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN)) {
    remote_desktop_.store(Write(std::nullopt));
  } else {
    remote_desktop_.store(Write(has(pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED)));
  }
  needs_restart_.store(has(pb::HELPER_FAULT_GRANTS_NEED_RESTART));
}

std::pair<bool, int64_t> ScreenRecordingRecheck::Poll(int64_t now, GrantState state,
                                                      uint64_t requested, uint64_t asked,
                                                      bool asked_grant_on) {
  bool requested_changed = requested != last_requested_;
  last_requested_ = requested;
  if (asked != last_asked_) {
    last_asked_ = asked;
    asked_seen_ = true;
    asked_at_ = now;
  }
  if (requested_changed) {
    replacements_ = 0;
    missing_since_.reset();
  }
  if (state == GrantState::Unknown) return {false, 0};
  if (state == GrantState::Present) {
    missing_since_.reset();
    replacements_ = 0;
    return {false, 0};
  }
  if (!missing_since_) missing_since_ = now;
  int64_t since = *missing_since_;
  int64_t due = since + WholeMilliseconds(Backoff(replacements_ + 1, timings_.FirstGrantsRecheck,
                                                  timings_.MaxGrantsRecheck));
  if (asked_seen_ && !asked_grant_on) {
    due = std::max(due, asked_at_ + WholeMilliseconds(timings_.GrantsPromptFloor));
  }
  if (now < due) return {false, 0};
  ++replacements_;
  return {true, due - since};
}

bool ScreenRecordingRecheck::PromptMayBeUp(int64_t now, uint64_t asked) const {
  if (asked != last_asked_) return true;
  if (!asked_seen_) return false;
  return asked_at_ + WholeMilliseconds(timings_.GrantsPromptFloor) > now;
}

}  // namespace trd::daemon::supervision
