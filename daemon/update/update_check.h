// One pass of the daemon's self-update, up to the updater's start: ask the update service for
// the latest release, decide whether it is newer and worth trying, have it downloaded and
// checked, wait until no viewer session is registered while holding new ones off, start the
// updater and wait for it. Each outcome leaves its result in `UpdateCheckState`, and each step
// logs one of the check log's events.
//
// The order of one check, the first that applies deciding:
//   an updater holds the lock          1704, nothing else (a success)
//   the service didn't answer          1705, UNREACHABLE (a failure)
//   its answer can't be used           1706, ANSWER_INVALID (a failure)
//   no release, or none newer          1707 / 1708, UP_TO_DATE (a success)
//   this Mac's last update to it failed or rolled back
//                                      1717, NOT_INSTALLED (a success: only a later version is
//                                      tried)
//   the offer refused for good before  1718, that refusal's result again (a success)
//   otherwise                          1709, download and check; a failure's result, or
//                                      WAITING_FOR_IDLE until the hold is taken (at most the
//                                      longest wait), then UPDATING, and NOT_INSTALLED once the
//                                      updater ended with this version still running
//
// Only input/output and access failures, and the caller's cancellation, leave a check; the
// loop (update_check_loop.h) breaks the check off for the first two.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/change_notices.h"
#include "daemon/host/clock.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/update/firmware_query.h"
#include "daemon/update/installer_trust.h"
#include "daemon/update/update_check_log.h"
#include "daemon/update/update_check_state.h"
#include "daemon/update/update_record.h"
#include "daemon/update/update_staging.h"
#include "daemon/update/updater_start.h"

namespace trd::daemon::update {

using UpdateHold = remote::ActiveSessions::UpdateHold;

// The outcome of a failed download or check: its result, and whether the same offer is
// refused for good (until the daemon restarts or another offer comes).
struct CheckFailure {
  pb::UpdateCheckResult Result = pb::UPDATE_CHECK_RESULT_UNSPECIFIED;
  bool Final = false;
  friend bool operator==(const CheckFailure&, const CheckFailure&) = default;
};

// The check's view of the viewer sessions.
class IUpdateGate {
 public:
  virtual ~IUpdateGate() = default;
  // The update hold, taken only while no session is registered and no other hold is taken.
  virtual std::optional<UpdateHold> TryHold() = 0;
  // Completes at the next change of the sessions (their registrations, holds or blocks).
  virtual boost::asio::awaitable<void> WaitForChangeAsync(base::CancellationToken cancel) = 0;
};

// The gate over `ActiveSessions`: one change subscription, taken at construction and dropped
// by `Dispose` (or destruction).
class ActiveSessionsGate final : public IUpdateGate {
 public:
  explicit ActiveSessionsGate(std::shared_ptr<remote::ActiveSessions> sessions);
  std::optional<UpdateHold> TryHold() override;
  boost::asio::awaitable<void> WaitForChangeAsync(base::CancellationToken cancel) override;
  void Dispose();

 private:
  std::shared_ptr<remote::ActiveSessions> sessions_;
  base::ChangeSubscription subscription_;
};

class UpdateCheck {
 public:
  // How long the check waits for the updater it started to end.
  static constexpr std::chrono::hours kUpdaterWait{1};

  using LastUpdate = std::function<std::optional<UpdateRecord>()>;

  // Every part is required (an `ArgumentException` names the missing one).
  UpdateCheck(std::shared_ptr<IFirmwareService> firmware, std::shared_ptr<IUpdateStaging> staging,
              std::shared_ptr<IUpdateGate> gate, std::shared_ptr<IUpdaterStarter> starter,
              std::shared_ptr<UpdateCheckState> state, std::shared_ptr<IUpdateCheckLog> log,
              std::shared_ptr<host::IClock> time, InstallerPublisher publisher,
              LastUpdate last_update);

  // One check in phase Checking, back to Waiting however it ends; true when it succeeded.
  boost::asio::awaitable<bool> RunAsync(UpdateSource source, host::AgentVersion running,
                                        std::chrono::nanoseconds longest_wait,
                                        base::CancellationToken cancel);

  // The result of a rejected package, and whether the rejection is final.
  static pb::UpdateCheckResult Rejection(InstallerVerdict verdict, SignatureStatus signature);
  static bool Final(InstallerVerdict verdict, const InstallerFacts& facts);

 private:
  boost::asio::awaitable<bool> CheckAsync(const UpdateSource& source,
                                          const host::AgentVersion& running,
                                          std::chrono::nanoseconds longest_wait,
                                          base::CancellationToken cancel);
  boost::asio::awaitable<std::optional<CheckFailure>> DownloadAndCheckAsync(
      const UpdateOffer& offer, const host::AgentVersion& running, base::CancellationToken cancel);
  boost::asio::awaitable<std::optional<UpdateHold>> WaitForIdleAsync(
      const host::AgentVersion& version, std::chrono::nanoseconds longest_wait,
      base::CancellationToken cancel);
  boost::asio::awaitable<bool> InstallAsync(const UpdateOffer& offer,
                                            base::CancellationToken cancel);

  std::shared_ptr<IFirmwareService> firmware_;
  std::shared_ptr<IUpdateStaging> staging_;
  std::shared_ptr<IUpdateGate> gate_;
  std::shared_ptr<IUpdaterStarter> starter_;
  std::shared_ptr<UpdateCheckState> state_;
  std::shared_ptr<IUpdateCheckLog> log_;
  std::shared_ptr<host::IClock> time_;
  InstallerPublisher publisher_;
  LastUpdate last_update_;

  // The offer last refused for good, and its result; only the one check loop touches it.
  std::optional<UpdateOffer> refused_offer_;
  pb::UpdateCheckResult refused_result_ = pb::UPDATE_CHECK_RESULT_UNSPECIFIED;
};

}  // namespace trd::daemon::update
