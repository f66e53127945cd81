// The one shared record of what the daemon's update check is doing and what it last
// concluded: the check loop and one check write it; the status report, the indicator and
// companion channels and the relay's readiness report read it or ask for a check now.
//
// Every field lives under one lock, and every change (the fields, the change number and the
// notice to waiters) happens inside one holding of it, so a snapshot never mixes two states
// and a change number names exactly one state. Waiters resume on their own executors, never
// under the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/change_notices.h"
#include "daemon/host/agent_version.h"

namespace trd::daemon::update {

enum class UpdateCheckPhase : int32_t {
  NotRunning = 0,      // the check loop hasn't started, or checks are off
  Waiting = 1,         // the loop waits for the next due check
  Requested = 2,       // a user asked for a check now
  Checking = 3,        // the update service is being asked
  Downloading = 4,     // an offered installer is being downloaded and checked
  WaitingForIdle = 5,  // a checked installer waits for the viewer sessions to end
};
std::string_view LogName(UpdateCheckPhase phase);

struct UpdateCheckSnapshot {
  UpdateCheckPhase Phase = UpdateCheckPhase::NotRunning;
  // The number of the last `UpdateCheckResult` of the schema; 0 before any check concluded.
  int32_t LastResult = 0;
  std::optional<host::AgentVersion> Version;
  int64_t ChangeNumber = 0;
  friend bool operator==(const UpdateCheckSnapshot&, const UpdateCheckSnapshot&) = default;
};

class UpdateCheckState {
 public:
  UpdateCheckState() = default;
  UpdateCheckState(const UpdateCheckState&) = delete;
  UpdateCheckState& operator=(const UpdateCheckState&) = delete;

  // Stores the result and its version; a change even when both equal the stored ones.
  void Set(int32_t result, std::optional<host::AgentVersion> version);
  // Enters the phase; a change only when it differs from the current one.
  void Enter(UpdateCheckPhase phase);
  // A check now: only while the loop waits for its next check (Waiting becomes Requested).
  bool TryRequest();

  std::pair<int32_t, std::optional<host::AgentVersion>> Current() const;
  UpdateCheckSnapshot Snapshot() const;

  // Completes at the next change when `change_number` is the current one, at once when the
  // state has changed since. The cancellation error ends the wait and changes nothing.
  boost::asio::awaitable<void> WaitForChangeAsync(int64_t change_number,
                                                  base::CancellationToken cancel);
  // Completes once the phase is `Requested` (at once when it is already). Cancellable like
  // the above. The wait between checks races it against its timer.
  boost::asio::awaitable<void> WaitForRequestAsync(base::CancellationToken cancel);

 private:
  void Changed();  // under the lock

  mutable std::mutex mutex_;
  UpdateCheckSnapshot state_;
  base::ChangeBroadcast changes_;
};

}  // namespace trd::daemon::update
