#include "daemon/supervision/helper_status.h"

#include <algorithm>

namespace trd::daemon::supervision {

std::shared_ptr<const std::vector<pb::HelperFault>> HelperStatusSnapshot::Empty() {
  static const auto empty = std::make_shared<const std::vector<pb::HelperFault>>();
  return empty;
}

bool HelperStatusSnapshot::LeavesCapture(pb::HelperFault fault) {
  switch (fault) {
    case pb::HELPER_FAULT_ACCESSIBILITY_DENIED:
    case pb::HELPER_FAULT_REMOTE_DESKTOP_DENIED:
    case pb::HELPER_FAULT_GRANTS_NEED_RESTART:
    case pb::HELPER_FAULT_REMOTE_DESKTOP_UNKNOWN:
      return true;
    default:
      return false;
  }
}

bool HelperStatusSnapshot::CaptureWorks() const {
  return std::all_of(Faults->begin(), Faults->end(), LeavesCapture);
}

bool HelperStatusSnapshot::InputWorks() const {
  return std::find(Faults->begin(), Faults->end(), pb::HELPER_FAULT_ACCESSIBILITY_DENIED) ==
         Faults->end();
}

const HelperStatusSnapshot& HelperStatusSnapshot::Disconnected() {
  static const HelperStatusSnapshot snapshot;
  return snapshot;
}

template <class F>
void HelperStatus::Update(F&& next) {
  std::lock_guard lock(mutex_);
  current_ = next(current_);
  // Every update notifies, also when nothing changed; Notify never waits.
  changes_.Notify();
}

HelperStatusSnapshot HelperStatus::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void HelperStatus::Connected(int32_t audit_session_id) {
  Update([&](const HelperStatusSnapshot&) {
    HelperStatusSnapshot s;
    s.Connected = true;
    s.AuditSessionId = audit_session_id;
    s.Connection = ++counter_;
    return s;
  });
}

void HelperStatus::Health(const std::vector<pb::HelperFault>& faults) {
  auto copy = std::make_shared<const std::vector<pb::HelperFault>>(faults);
  Update([&](const HelperStatusSnapshot& current) {
    HelperStatusSnapshot s = current;
    s.Connected = true;
    s.Faults = copy;
    s.HealthReported = true;
    return s;
  });
}

void HelperStatus::Set(const HelperStatusSnapshot& snapshot) {
  Update([&](const HelperStatusSnapshot&) { return snapshot; });
}

}  // namespace trd::daemon::supervision
