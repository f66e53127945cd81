// What the daemon knows of its agent now: connected or not, for which audit session, the
// faults of its last health message, and a number that changes with every new connection.
// The supervisor is the only writer; readers take snapshots and subscribe to change notices.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Ipc/local_ipc.pb.h"
#include "base/change_notices.h"

namespace trd::daemon::supervision {

namespace pb = ::tovanremotedesktop::ipc::v1;

struct HelperStatusSnapshot {
  bool Connected = false;
  std::shared_ptr<const std::vector<pb::HelperFault>> Faults = Empty();
  bool HealthReported = false;
  std::optional<int32_t> AuditSessionId;
  int32_t Connection = 0;

  // Capture works when every fault leaves it working (no fault at all included).
  bool CaptureWorks() const;
  bool InputWorks() const;
  static bool LeavesCapture(pb::HelperFault fault);

  // The disconnected snapshot (the default value).
  static const HelperStatusSnapshot& Disconnected();

  friend bool operator==(const HelperStatusSnapshot& a, const HelperStatusSnapshot& b) {
    // The fault list compares as one object.
    return a.Connected == b.Connected && a.Faults == b.Faults &&
           a.HealthReported == b.HealthReported && a.AuditSessionId == b.AuditSessionId &&
           a.Connection == b.Connection;
  }

 private:
  static std::shared_ptr<const std::vector<pb::HelperFault>> Empty();
};

class HelperStatus {
 public:
  HelperStatus() = default;
  HelperStatus(const HelperStatus&) = delete;
  HelperStatus& operator=(const HelperStatus&) = delete;

  HelperStatusSnapshot Current() const;
  // A new connection for `audit_session_id`: Connected, no faults yet, the next number.
  void Connected(int32_t audit_session_id);
  // The agent's latest health: its faults, reported.
  void Health(const std::vector<pb::HelperFault>& faults);
  void Set(const HelperStatusSnapshot& snapshot);

  // A capacity-1 notice queue; read `Current` first, then loop: wait, read again.
  base::ChangeSubscription Subscribe() { return changes_.Subscribe(); }

 private:
  template <class F>
  void Update(F&& next);

  mutable std::mutex mutex_;
  HelperStatusSnapshot current_;
  int32_t counter_ = 0;
  base::ChangeBroadcast changes_;
};

}  // namespace trd::daemon::supervision
