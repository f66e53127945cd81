#include "daemon/update/update_run.h"

#include <thread>

namespace trd::daemon::update {

using Clock = std::chrono::steady_clock;

std::optional<HelperBaseline> HelperBaseline::Of(const std::optional<pb::StatusResponse>& status) {
  if (!status || status->console() == pb::CONSOLE_STATE_UNSPECIFIED ||
      status->console() == pb::CONSOLE_STATE_UNKNOWN) {
    return std::nullopt;
  }
  return HelperBaseline{status->console(), status->console_helper_connected()};
}

bool UpdateHealth::IsRunning(const std::optional<pb::StatusResponse>& status,
                             const AgentVersion& version) {
  if (!status || AgentVersion::TryParse(status->agent_version()) != version) return false;
  const bool needs_relay =
      status->enrollment() == pb::ENROLLMENT_STATE_ENROLLED && status->relay_expected();
  return !needs_relay || status->relay_connected();
}

bool UpdateHealth::HelperUp(const pb::StatusResponse& status,
                            const std::optional<HelperBaseline>& baseline) {
  return !baseline || status.console() == pb::CONSOLE_STATE_UNSPECIFIED ||
         status.console() == pb::CONSOLE_STATE_UNKNOWN || status.console_helper_connected() ||
         (status.console() == baseline->Console && !baseline->Connected);
}

namespace {

class SystemTime final : public IUpdateTime {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(std::chrono::milliseconds span) override { std::this_thread::sleep_for(span); }
};

double Seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

}  // namespace

IUpdateTime& IUpdateTime::System() {
  static SystemTime time;
  return time;
}

UpdateRun::UpdateRun(UpdateFiles files, IPkgInstaller& installer, IDaemonStatus& status,
                     IUpdateLog& log, IUpdateTime& time, UpdateTimings timings,
                     InstallerPublisher publisher, Inspect inspect)
    : files_(std::move(files)),
      installer_(installer),
      status_(status),
      log_(log),
      time_(time),
      timings_(timings),
      publisher_(std::move(publisher)),
      inspect_(std::move(inspect)) {}

UpdateResult UpdateRun::Run(const UpdaterRequest& request, const AgentVersion& running) {
  log_.LogStarting(running, request.Version);
  Decided decided;
  try {
    decided = Update(request, running);
  } catch (...) {
    files_.Finish(pb::UPDATE_OUTCOME_UNSPECIFIED);
    throw;
  }
  files_.Finish(decided.files);
  log_.Finished(decided.result);
  return decided.result;
}

UpdateRun::Decided UpdateRun::Update(const UpdaterRequest& request, const AgentVersion& running) {
  const UpdateResult failed{pb::UPDATE_OUTCOME_FAILED, request.Version};
  const Decided given_up{failed, pb::UPDATE_OUTCOME_FAILED};
  std::optional<PkgFile> incoming = files_.OpenIncoming();
  if (!incoming) {
    log_.LogIncomingMissing();
    return given_up;
  }
  const InstallerFacts facts = inspect_(*incoming);
  const InstallerVerdict verdict = UpdateTrust::CheckUpdate(facts, request, running, publisher_);
  if (verdict != InstallerVerdict::Trusted) {
    log_.IncomingRejected(verdict, facts);
    return given_up;
  }
  const std::optional<HelperBaseline> baseline = HelperBaseline::Of(status_.Query());

  std::optional<PkgFile> previous = files_.SetAsideInstalled();
  std::optional<std::string> rollback_hash;
  if (!previous) {
    log_.RollbackUnavailable(std::nullopt, std::nullopt);
  } else {
    const InstallerFacts previous_facts = inspect_(*previous);
    const InstallerVerdict previous_verdict =
        UpdateTrust::CheckFile(previous_facts, std::nullopt, running, publisher_);
    if (previous_verdict == InstallerVerdict::Trusted) {
      rollback_hash = previous_facts.Sha256;
    } else {
      log_.RollbackUnavailable(previous_verdict, previous_facts);
    }
  }

  const InstallerResult installed = Install(*incoming, request.Version);
  const bool succeeded = installed.Exited && (installed.ExitCode == 0 || installed.ExitCode == 10);
  const Waited waited =
      WaitFor(request.Version, succeeded ? std::nullopt : std::optional<AgentVersion>(running),
              request, running, baseline);
  switch (waited) {
    case Waited::Superseded:
      return {{pb::UPDATE_OUTCOME_SUPERSEDED, request.Version}, pb::UPDATE_OUTCOME_UNSPECIFIED};
    case Waited::Healthy:
      return {{pb::UPDATE_OUTCOME_INSTALLED, request.Version}, pb::UPDATE_OUTCOME_INSTALLED};
    case Waited::HealthyAlternative:
      return {failed, pb::UPDATE_OUTCOME_ROLLED_BACK};
    case Waited::NotHealthy:
      break;
  }
  if (!previous || !rollback_hash) return given_up;

  // The previous package again, unchanged since it was checked before the install.
  const InstallerFacts again = inspect_(*previous);
  const InstallerVerdict again_verdict =
      UpdateTrust::CheckFile(again, rollback_hash, running, publisher_);
  if (again_verdict != InstallerVerdict::Trusted) {
    log_.RollbackRejected(again_verdict, again);
    return given_up;
  }
  Install(*previous, running);
  switch (WaitFor(running, std::nullopt, request, running, std::nullopt)) {
    case Waited::Superseded:
      return {{pb::UPDATE_OUTCOME_SUPERSEDED, request.Version}, pb::UPDATE_OUTCOME_UNSPECIFIED};
    case Waited::Healthy:
      return {{pb::UPDATE_OUTCOME_ROLLED_BACK, request.Version}, pb::UPDATE_OUTCOME_ROLLED_BACK};
    default:
      return given_up;
  }
}

InstallerResult UpdateRun::Install(const PkgFile& package, const AgentVersion& version) {
  const Clock::time_point start = time_.Now();
  const InstallerResult result = installer_.Run(package.Path(), timings_.Installer);
  log_.InstallerExited(version, result, time_.Now() - start);
  return result;
}

UpdateRun::Waited UpdateRun::WaitFor(const AgentVersion& expected,
                                     const std::optional<AgentVersion>& alternative,
                                     const UpdaterRequest& request, const AgentVersion& running,
                                     const std::optional<HelperBaseline>& baseline) {
  const Clock::time_point start = time_.Now();
  for (;;) {
    const std::optional<pb::StatusResponse> status = status_.Query();
    if (status) {
      std::optional<AgentVersion> answered = AgentVersion::TryParse(status->agent_version());
      if (answered && *answered != request.Version && *answered != running) {
        log_.LogSuperseded(*answered);
        return Waited::Superseded;
      }
    }
    if (UpdateHealth::IsRunning(status, expected) && UpdateHealth::HelperUp(*status, baseline)) {
      log_.LogRunning(expected, Seconds(time_.Now() - start));
      return Waited::Healthy;
    }
    if (alternative && UpdateHealth::IsRunning(status, *alternative) &&
        UpdateHealth::HelperUp(*status, baseline)) {
      log_.LogRunning(*alternative, Seconds(time_.Now() - start));
      return Waited::HealthyAlternative;
    }
    if (time_.Now() - start >= timings_.RunningWithin) break;
    time_.Sleep(timings_.PollEvery);
  }
  log_.LogNotRunning(expected,
                     std::chrono::duration<double, std::ratio<60>>(timings_.RunningWithin).count());
  return Waited::NotHealthy;
}

}  // namespace trd::daemon::update
