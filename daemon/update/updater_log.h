// The updater copy's log (events 1801 to 1820, category "TovanRemoteDesktop.Daemon.Update"),
// whose lines go to the copy's standard output, "updater.log".
#pragma once

#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/update_events.h"
#include "daemon/update/update_run.h"

namespace trd::daemon::update {

class UpdaterLog final : public IUpdateLog {
 public:
  explicit UpdaterLog(const host::logging::LoggerFactory& factory) : log_(factory) {}

  void LogStarting(const AgentVersion& installed, const AgentVersion& version) override {
    log_.Log<"LogStarting">(installed, version);
  }
  void LogIncomingMissing() override { log_.Log<"LogIncomingMissing">(); }
  void IncomingRejected(InstallerVerdict verdict, const InstallerFacts& facts) override {
    log_.Log<"LogIncomingRejected">(verdict, facts.Signature, SignerNames::ForDisplay(facts.Signer),
                                    facts.FileVersion, facts.Length);
  }
  void RollbackUnavailable(std::optional<InstallerVerdict> verdict,
                           const std::optional<InstallerFacts>& facts) override {
    if (!verdict || !facts) {
      log_.Log<"LogRollbackMissing">();
      return;
    }
    log_.Log<"LogRollbackUnusable">(*verdict, facts->Signature, facts->FileVersion);
  }
  void InstallerExited(const AgentVersion& version, const InstallerResult& result,
                       std::chrono::duration<double> took) override {
    if (result.Exited) {
      log_.Log<"LogInstallerExited">(version, result.ExitCode, took.count());
    } else {
      log_.Log<"LogInstallerNotFinished">(version, took.count());
    }
  }
  void LogRunning(const AgentVersion& version, double seconds) override {
    log_.Log<"LogRunning">(version, seconds);
  }
  void LogNotRunning(const AgentVersion& version, double minutes) override {
    log_.Log<"LogNotRunning">(version, minutes);
  }
  void RollbackRejected(InstallerVerdict verdict, const InstallerFacts& facts) override {
    log_.Log<"LogRollbackRejected">(verdict, facts.Signature, facts.FileVersion);
  }
  void Finished(const UpdateResult& result) override {
    switch (result.Outcome) {
      case pb::UPDATE_OUTCOME_INSTALLED:
        log_.Log<"LogInstalled">(result.Version);
        break;
      case pb::UPDATE_OUTCOME_ROLLED_BACK:
        log_.Log<"LogRolledBack">(result.Version);
        break;
      case pb::UPDATE_OUTCOME_SUPERSEDED:
        log_.Log<"LogFinishedSuperseded">(result.Version);
        break;
      default:
        log_.Log<"LogFailed">(result.Version);
        break;
    }
  }
  void LogSuperseded(const AgentVersion& running) override { log_.Log<"LogSuperseded">(running); }
  void NotHandedTheLock() override { log_.Log<"NotHandedTheLock">(); }
  void Broke(const std::exception_ptr& failure) override { log_.LogWith<"Broke">(failure); }
  void NotRecorded(const std::exception_ptr& failure) override {
    log_.LogWith<"NotRecorded">(failure);
  }
  void LogJobStarted(const std::string& job) override { log_.Log<"LogJobStarted">(job); }
  void LogJobNotStarted(const std::string& job) override { log_.Log<"LogJobNotStarted">(job); }

 private:
  host::logging::EventLog<host::logging::UpdaterLogEvents> log_;
};

}  // namespace trd::daemon::update
