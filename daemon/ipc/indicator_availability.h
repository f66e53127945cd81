// Whether remote access is available, as the indicator shows it, and the watch that turns that
// reading, which has no change notice of its own, into a wait by polling.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "base/cancellation.h"
#include "daemon/supervision/helper_status.h"

namespace trd::daemon::ipc {

namespace pb = ::tovanremotedesktop::ipc::v1;

struct IndicatorAvailability {
  struct Inputs {
    const supervision::HelperStatusSnapshot* Helper = nullptr;  // required
    pb::EnrollmentState Enrollment = pb::ENROLLMENT_STATE_UNSPECIFIED;
    bool RelayConnected = false;
    bool AuditRecording = false;
    bool UpdateHeld = false;
  };
  // Not enrolled or no relay connection: not connected. Else available only with no update
  // hold, the audit trail recording, and the agent connected with working capture.
  static pb::AgentAvailability For(const Inputs& inputs);
};

class AvailabilityWatch {
 public:
  using Read = std::function<pb::AgentAvailability()>;
  using Wait = std::function<boost::asio::awaitable<void>(base::CancellationToken)>;
  static constexpr std::chrono::seconds kPause{2};

  // Missing functions are argument errors ("read", "wait"); the wait is a 2 s pause unless
  // given.
  explicit AvailabilityWatch(Read read, Wait wait = DefaultWait());

  pb::AgentAvailability Current() const { return read_(); }
  // The first reading, each after a pause, that differs from `known`; the cancellation error
  // when `cancel` fires first.
  boost::asio::awaitable<pb::AgentAvailability> WaitForChangeAsync(pb::AgentAvailability known,
                                                                   base::CancellationToken cancel);

  static Wait DefaultWait();

 private:
  Read read_;
  Wait wait_;
};

}  // namespace trd::daemon::ipc
