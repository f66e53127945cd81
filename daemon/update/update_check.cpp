#include "daemon/update/update_check.h"

#include "base/first_of.h"
#include "daemon/host/interop/failure.h"
#include "daemon/update/blocking_call.h"

namespace trd::daemon::update {

using host::interop::ArgumentException;

std::string_view LogName(DownloadOutcome outcome) {
  switch (outcome) {
    case DownloadOutcome::Downloaded:
      return "Downloaded";
    case DownloadOutcome::Failed:
      return "Failed";
    case DownloadOutcome::HashMismatch:
      return "HashMismatch";
  }
  return "Failed";
}

// ---- the gate ----

ActiveSessionsGate::ActiveSessionsGate(std::shared_ptr<remote::ActiveSessions> sessions)
    : sessions_(std::move(sessions)) {
  if (!sessions_) throw ArgumentException("sessions");
  subscription_ = sessions_->Subscribe();
}

std::optional<UpdateHold> ActiveSessionsGate::TryHold() { return sessions_->TryHoldForUpdate(); }

boost::asio::awaitable<void> ActiveSessionsGate::WaitForChangeAsync(
    base::CancellationToken cancel) {
  co_await subscription_.WaitAsync(std::move(cancel));
}

void ActiveSessionsGate::Dispose() { subscription_.Dispose(); }

// ---- the check ----

UpdateCheck::UpdateCheck(std::shared_ptr<IFirmwareService> firmware,
                         std::shared_ptr<IUpdateStaging> staging, std::shared_ptr<IUpdateGate> gate,
                         std::shared_ptr<IUpdaterStarter> starter,
                         std::shared_ptr<UpdateCheckState> state,
                         std::shared_ptr<IUpdateCheckLog> log, std::shared_ptr<host::IClock> time,
                         InstallerPublisher publisher, LastUpdate last_update)
    : firmware_(std::move(firmware)),
      staging_(std::move(staging)),
      gate_(std::move(gate)),
      starter_(std::move(starter)),
      state_(std::move(state)),
      log_(std::move(log)),
      time_(std::move(time)),
      publisher_(std::move(publisher)),
      last_update_(std::move(last_update)) {
  if (!firmware_) throw ArgumentException("firmware");
  if (!staging_) throw ArgumentException("staging");
  if (!gate_) throw ArgumentException("gate");
  if (!starter_) throw ArgumentException("starter");
  if (!state_) throw ArgumentException("state");
  if (!log_) throw ArgumentException("log");
  if (!time_) throw ArgumentException("time");
  if (!last_update_) throw ArgumentException("lastUpdate");
}

boost::asio::awaitable<bool> UpdateCheck::RunAsync(UpdateSource source, host::AgentVersion running,
                                                   std::chrono::nanoseconds longest_wait,
                                                   base::CancellationToken cancel) {
  state_->Enter(UpdateCheckPhase::Checking);
  bool succeeded = false;
  std::exception_ptr failure;
  try {
    succeeded = co_await CheckAsync(source, running, longest_wait, cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  state_->Enter(UpdateCheckPhase::Waiting);
  if (failure) std::rethrow_exception(failure);
  co_return succeeded;
}

boost::asio::awaitable<bool> UpdateCheck::CheckAsync(const UpdateSource& source,
                                                     const host::AgentVersion& running,
                                                     std::chrono::nanoseconds longest_wait,
                                                     base::CancellationToken cancel) {
  if (staging_->UpdaterRunning()) {
    log_->LogUpdaterStillRunning();
    co_return true;
  }

  const FirmwareReply reply = co_await firmware_->QueryAsync(source, cancel);
  if (!reply.Answered()) {
    log_->LogUnreachable(*reply.Failure);
    state_->Set(pb::UPDATE_CHECK_RESULT_UNREACHABLE, std::nullopt);
    co_return false;
  }
  const FirmwareAnswer answer = FirmwareAnswer::Parse(reply.Body, source);
  if (answer.Kind == FirmwareAnswerKind::Invalid) {
    log_->LogAnswerInvalid(*answer.Problem);
    state_->Set(pb::UPDATE_CHECK_RESULT_ANSWER_INVALID, std::nullopt);
    co_return false;
  }
  if (!answer.Offer || answer.Offer->Version <= running) {
    if (answer.Offer) {
      log_->LogUpToDate(running, answer.Offer->Version);
    } else {
      log_->LogNoRelease(running);
    }
    state_->Set(pb::UPDATE_CHECK_RESULT_UP_TO_DATE, std::nullopt);
    co_return true;
  }
  const UpdateOffer& offer = *answer.Offer;

  // A version whose update failed here isn't tried again; a later one is.
  if (std::optional<UpdateRecord> record = last_update_();
      record &&
      (record->Outcome == pb::UPDATE_OUTCOME_ROLLED_BACK ||
       record->Outcome == pb::UPDATE_OUTCOME_FAILED) &&
      record->Version == offer.Version) {
    log_->FailedHereBefore(*record);
    state_->Set(pb::UPDATE_CHECK_RESULT_NOT_INSTALLED, offer.Version);
    co_return true;
  }
  if (refused_offer_ && *refused_offer_ == offer) {
    log_->LogRejectedBefore(offer.Version, refused_result_);
    state_->Set(refused_result_, offer.Version);
    co_return true;
  }

  log_->LogOffered(offer.Version, running, offer.Size);
  state_->Enter(UpdateCheckPhase::Downloading);
  if (std::optional<CheckFailure> failure =
          co_await DownloadAndCheckAsync(offer, running, cancel)) {
    if (failure->Final) {
      refused_offer_ = offer;
      refused_result_ = failure->Result;
    } else {
      refused_offer_.reset();
      refused_result_ = pb::UPDATE_CHECK_RESULT_UNSPECIFIED;
    }
    state_->Set(failure->Result, offer.Version);
    co_return false;
  }

  state_->Enter(UpdateCheckPhase::WaitingForIdle);
  std::optional<UpdateHold> hold = co_await WaitForIdleAsync(offer.Version, longest_wait, cancel);
  // The longest wait passed without an idle moment: the next check starts over.
  if (!hold) co_return true;
  // The hold lasts until the install step ends, however it ends.
  const bool installed = co_await InstallAsync(offer, cancel);
  hold->Dispose();
  co_return installed;
}

boost::asio::awaitable<std::optional<CheckFailure>> UpdateCheck::DownloadAndCheckAsync(
    const UpdateOffer& offer, const host::AgentVersion& running, base::CancellationToken cancel) {
  const DownloadResult download = co_await staging_->DownloadAsync(offer, cancel);
  if (download.Outcome != DownloadOutcome::Downloaded) {
    log_->LogDownloadFailed(offer.Version, download.Outcome, download.Problem.value_or(""));
    if (download.Outcome == DownloadOutcome::HashMismatch) {
      co_return CheckFailure{pb::UPDATE_CHECK_RESULT_HASH_MISMATCH, true};
    }
    co_return CheckFailure{pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED, false};
  }
  std::shared_ptr<IInstallerFile> file = staging_->OpenIncoming();
  if (!file) {
    log_->LogDownloadFailed(offer.Version, DownloadOutcome::Failed, "gone after downloading");
    co_return CheckFailure{pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED, false};
  }
  // The package tools block their thread for as long as they run.
  auto inspect = [file] { return file->Inspect(); };
  const InstallerFacts facts = co_await RunBlockingAsync(std::move(inspect));
  file.reset();  // closes the package and lets go of the lock it was opened under
  const InstallerVerdict verdict = UpdateTrust::CheckUpdate(
      facts, UpdaterRequest{offer.Version, offer.Sha256}, running, publisher_);
  if (verdict == InstallerVerdict::Trusted) co_return std::nullopt;
  log_->Rejected(offer.Version, verdict, facts);
  staging_->DiscardIncoming();
  co_return CheckFailure{Rejection(verdict, facts.Signature), Final(verdict, facts)};
}

pb::UpdateCheckResult UpdateCheck::Rejection(InstallerVerdict verdict, SignatureStatus signature) {
  switch (verdict) {
    case InstallerVerdict::HashMismatch:
      return pb::UPDATE_CHECK_RESULT_HASH_MISMATCH;
    case InstallerVerdict::SignatureRejected:
      return signature == SignatureStatus::RevocationUnknown
                 ? pb::UPDATE_CHECK_RESULT_REVOCATION_UNKNOWN
                 : pb::UPDATE_CHECK_RESULT_SIGNATURE_REJECTED;
    case InstallerVerdict::WrongPublisher:
      return pb::UPDATE_CHECK_RESULT_WRONG_PUBLISHER;
    case InstallerVerdict::VersionMismatch:
    case InstallerVerdict::NotNewer:
      return pb::UPDATE_CHECK_RESULT_VERSION_MISMATCH;
    default:
      return pb::UPDATE_CHECK_RESULT_DOWNLOAD_FAILED;
  }
}

bool UpdateCheck::Final(InstallerVerdict verdict, const InstallerFacts& facts) {
  // A refusal that rests on a status another look could judge differently is tried again.
  if (facts.Signature == SignatureStatus::Unknown ||
      facts.Signature == SignatureStatus::Untrusted ||
      facts.Signature == SignatureStatus::RevocationUnknown) {
    return false;
  }
  if (verdict == InstallerVerdict::VersionMismatch) return facts.FileVersion.has_value();
  return true;
}

boost::asio::awaitable<std::optional<UpdateHold>> UpdateCheck::WaitForIdleAsync(
    const host::AgentVersion& version, std::chrono::nanoseconds longest_wait,
    base::CancellationToken cancel) {
  const host::IClock::Monotonic start = time_->MonotonicNow();
  bool told = false;
  while (true) {
    if (std::optional<UpdateHold> hold = gate_->TryHold()) co_return hold;
    if (!told) {
      log_->LogWaitingForIdle(version);
      state_->Set(pb::UPDATE_CHECK_RESULT_WAITING_FOR_IDLE, version);
      told = true;
    }
    // Awake time only: the monotonic clock stands still while the machine sleeps.
    const auto left = longest_wait - (time_->MonotonicNow() - start);
    if (left <= std::chrono::nanoseconds::zero()) co_return std::nullopt;
    // The next change of the sessions, or the time left running out (which ends the wait
    // quietly); the caller's cancellation propagates.
    co_await base::FirstOf(
        gate_->WaitForChangeAsync(cancel),
        time_->DelayAsync(std::chrono::duration_cast<std::chrono::nanoseconds>(left), cancel));
  }
}

boost::asio::awaitable<bool> UpdateCheck::InstallAsync(const UpdateOffer& offer,
                                                       base::CancellationToken cancel) {
  const UpdaterRequest request{offer.Version, offer.Sha256};
  UpdaterStart start = co_await starter_->StartAsync(request);
  if (!start.Started || !start.Exited) {
    log_->LogUpdaterNotStarted(offer.Version, start.Problem.value_or(""));
    state_->Set(pb::UPDATE_CHECK_RESULT_UPDATER_NOT_STARTED, offer.Version);
    co_return false;
  }
  log_->LogUpdaterStarted(offer.Version);
  state_->Set(pb::UPDATE_CHECK_RESULT_UPDATING, offer.Version);
  // The updater's end, or an hour of the clock, whichever comes first. A successful update
  // replaces and restarts this daemon before either.
  co_await base::FirstOf(start.Exited->WaitAsync(cancel), time_->DelayAsync(kUpdaterWait, cancel));
  log_->LogUpdaterEnded(offer.Version);
  state_->Set(pb::UPDATE_CHECK_RESULT_NOT_INSTALLED, offer.Version);
  co_return false;
}

}  // namespace trd::daemon::update
