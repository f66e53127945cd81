// Whether this machine can take a session, told to the relay before anyone asks: the pacer
// behind the "status" frames of one relay connection.
//
// The state comes from the agent's health and the holds on new sessions (an update being
// installed, the local Stop's block, a close of remote access). The pacer waits up to 5 s for
// a connected agent to settle before it speaks about it (and says Unknown when no usable agent
// shows within 5 s), tells the relay of agent changes at most every 10 s, tells holds at once,
// and repeats a block only when its end moved by a second or more (at most every 10 s).
//
// Times are loop times: the time elapsed since the connection's readiness loop started, on the
// monotonic clock. One pacer belongs to one loop and is not locked.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "daemon/host/agent_version.h"
#include "daemon/remote/relay_frames.h"
#include "daemon/supervision/helper_status.h"

namespace trd::daemon::remote {

// The holds on new sessions, read once per pass.
struct RelayReadinessInputs {
  bool Updating = false;
  host::AgentVersion Version{};  // meaningful when updating
  bool StopBlocked = false;
  std::chrono::nanoseconds Remaining{0};  // of the stop block
  bool Closed = false;
};

class RelayReadinessPacer {
 public:
  using Duration = std::chrono::nanoseconds;
  static constexpr std::chrono::seconds kSettle{5};
  static constexpr std::chrono::seconds kPace{10};
  static constexpr std::chrono::seconds kBlockMoved{1};

  struct Decision {
    std::optional<RelayReadinessReport> Send;
    bool Pending = false;  // a later look is due at `LookAt`
    Duration LookAt{0};
  };
  struct HelperReading {
    std::optional<RelayReadinessReport> Report;
    bool Pending = false;
    Duration LookAt{0};
  };

  // A missing snapshot is an argument error "helper".
  Decision Next(const supervision::HelperStatusSnapshot* helper, Duration now,
                const RelayReadinessInputs& inputs);
  HelperReading HelperState(const supervision::HelperStatusSnapshot& helper, Duration now);

  // Updating, Blocked, or closed locally.
  static bool IsHold(const RelayReadinessReport& report);
  // `other`, unless a look is pending earlier.
  static Duration Earliest(bool pending, Duration look, Duration other) {
    return pending && look < other ? look : other;
  }
  // The report of an agent that reported its health.
  static RelayReadinessReport From(const supervision::HelperStatusSnapshot& helper);
  // "mediaFoundationUnavailable" ... "accessibilityNotGranted" for faults 1 to 6, else none.
  static std::optional<std::string> DetailFor(int fault);

 private:
  Decision Sent(const RelayReadinessReport& report, Duration now, bool pending, Duration look);

  std::optional<int32_t> connection_;
  Duration connection_since_{0};
  std::optional<Duration> waiting_since_;
  std::optional<RelayReadinessReport> last_sent_;
  Duration sent_at_{0};
  std::optional<Duration> last_blocked_end_;
};

}  // namespace trd::daemon::remote
