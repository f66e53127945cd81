// The update check's log (events 1701 to 1718, category
// "TovanRemoteDesktop.Daemon.UpdateService"): one operation per event, each writing its event
// when its level is enabled and doing nothing else.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "daemon/host/agent_version.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/host/logging/update_events.h"
#include "daemon/update/installer_trust.h"
#include "daemon/update/update_record.h"
#include "daemon/update/update_staging.h"

namespace trd::daemon::update {

using host::AgentVersion;

class IUpdateCheckLog {
 public:
  virtual ~IUpdateCheckLog() = default;
  virtual void LogNotConfigured(std::string_view architecture) = 0;
  virtual void LogNotInstalled() = 0;
  virtual void LogNoService() = 0;
  virtual void Broke(const std::exception_ptr& failure) = 0;
  virtual void LogUpdaterStillRunning() = 0;
  virtual void LogUnreachable(const std::string& failure) = 0;
  virtual void LogAnswerInvalid(const std::string& problem) = 0;
  virtual void LogUpToDate(const AgentVersion& installed, const AgentVersion& latest) = 0;
  virtual void LogNoRelease(const AgentVersion& installed) = 0;
  virtual void LogOffered(const AgentVersion& version, const AgentVersion& installed,
                          int64_t size) = 0;
  virtual void LogDownloadFailed(const AgentVersion& version, DownloadOutcome outcome,
                                 const std::string& problem) = 0;
  // 1711 with the facts' signature status, their signer as made safe for display and the
  // package's own version, or none.
  virtual void Rejected(const AgentVersion& version, InstallerVerdict verdict,
                        const InstallerFacts& facts) = 0;
  // 1717 with the record's version and outcome.
  virtual void FailedHereBefore(const UpdateRecord& record) = 0;
  virtual void LogRejectedBefore(const AgentVersion& version, pb::UpdateCheckResult result) = 0;
  virtual void LogWaitingForIdle(const AgentVersion& version) = 0;
  virtual void LogUpdaterNotStarted(const AgentVersion& version, const std::string& problem) = 0;
  virtual void LogUpdaterStarted(const AgentVersion& version) = 0;
  virtual void LogUpdaterEnded(const AgentVersion& version) = 0;
};

class UpdateCheckLog final : public IUpdateCheckLog {
 public:
  explicit UpdateCheckLog(const host::logging::LoggerFactory& factory) : log_(factory) {}

  void LogNotConfigured(std::string_view architecture) override {
    log_.Log<"LogNotConfigured">(architecture);
  }
  void LogNotInstalled() override { log_.Log<"LogNotInstalled">(); }
  void LogNoService() override { log_.Log<"LogNoService">(); }
  void Broke(const std::exception_ptr& failure) override { log_.LogWith<"LogBroke">(failure); }
  void LogUpdaterStillRunning() override { log_.Log<"LogUpdaterStillRunning">(); }
  void LogUnreachable(const std::string& failure) override { log_.Log<"LogUnreachable">(failure); }
  void LogAnswerInvalid(const std::string& problem) override {
    log_.Log<"LogAnswerInvalid">(problem);
  }
  void LogUpToDate(const AgentVersion& installed, const AgentVersion& latest) override {
    log_.Log<"LogUpToDate">(installed, latest);
  }
  void LogNoRelease(const AgentVersion& installed) override { log_.Log<"LogNoRelease">(installed); }
  void LogOffered(const AgentVersion& version, const AgentVersion& installed,
                  int64_t size) override {
    log_.Log<"LogOffered">(version, installed, size);
  }
  void LogDownloadFailed(const AgentVersion& version, DownloadOutcome outcome,
                         const std::string& problem) override {
    log_.Log<"LogDownloadFailed">(version, outcome, problem);
  }
  void Rejected(const AgentVersion& version, InstallerVerdict verdict,
                const InstallerFacts& facts) override {
    log_.Log<"LogRejected">(version, verdict, facts.Signature,
                            SignerNames::ForDisplay(facts.Signer), facts.FileVersion);
  }
  void FailedHereBefore(const UpdateRecord& record) override {
    log_.Log<"LogFailedHereBefore">(record.Version, record.Outcome);
  }
  void LogRejectedBefore(const AgentVersion& version, pb::UpdateCheckResult result) override {
    log_.Log<"LogRejectedBefore">(version, result);
  }
  void LogWaitingForIdle(const AgentVersion& version) override {
    log_.Log<"LogWaitingForIdle">(version);
  }
  void LogUpdaterNotStarted(const AgentVersion& version, const std::string& problem) override {
    log_.Log<"LogUpdaterNotStarted">(version, problem);
  }
  void LogUpdaterStarted(const AgentVersion& version) override {
    log_.Log<"LogUpdaterStarted">(version);
  }
  void LogUpdaterEnded(const AgentVersion& version) override {
    log_.Log<"LogUpdaterEnded">(version);
  }

 private:
  host::logging::EventLog<host::logging::UpdateCheckLogEvents> log_;
};

}  // namespace trd::daemon::update
