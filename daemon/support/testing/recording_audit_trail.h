// An audit trail for tests of the event sources: keeps every event it is handed, answers as
// told, and reports the status it is given.
#pragma once

#include <mutex>
#include <vector>

#include "daemon/support/audit_trail.h"

namespace trd::daemon::support::testing {

class RecordingAuditTrail final : public IAuditTrail {
 public:
  bool Record(AuditEvent event) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    return accepting_;
  }
  bool IsRecording() const override {
    std::lock_guard lock(mutex_);
    return status_.State == AuditTrailState::Recording;
  }
  AuditTrailStatus Status() const override {
    std::lock_guard lock(mutex_);
    return status_;
  }

  // Every event handed to `Record`, refused ones included, in order.
  std::vector<AuditEvent> Events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // What `Record` answers from now on.
  void SetAccepting(bool accepting) {
    std::lock_guard lock(mutex_);
    accepting_ = accepting;
  }
  void SetStatus(AuditTrailStatus status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<AuditEvent> events_;
  bool accepting_ = true;
  AuditTrailStatus status_{AuditTrailState::Recording, 0, 0};
};

}  // namespace trd::daemon::support::testing
