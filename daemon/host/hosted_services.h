// The daemon's own long-running parts over the other subsystems' loops:
//   CrashReportCount        counts this system's crash reports for the status, every minute
//   AuditService            records that the daemon started, then runs the audit trail's writer
//   StopBlockRelease        at the host's stop, deletes a saved local Stop no longer in force
//   CloseBlockWatchService  lifts a close of remote access whose sign-in is gone, every 5 s
//   KeepAwakeService        keeps the machine awake while a session is connected
//   SystemPowerService      follows sleep and wake; a wake starts the relay's waits over
//   ConsoleInputService     keeps the console input gate's reading of the console user fresh
//   EndpointWatchService    looks for the companion app every 10 minutes, and removes the agent
//                           once the app has been removed for good
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/host/agent_version.h"
#include "daemon/host/clock.h"
#include "daemon/host/logging/service_events.h"
#include "daemon/host/self_uninstall.h"
#include "daemon/host/service_host.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/block_files.h"
#include "daemon/remote/keep_awake.h"
#include "daemon/remote/system_resume.h"
#include "daemon/sessions/input_relay.h"
#include "daemon/support/audit_trail.h"
#include "daemon/support/crash_reports.h"
#include "daemon/update/endpoint_install.h"

namespace trd::daemon::host {

// Counts the crash reports at its start and then every minute (ticks due while a count runs
// are one), and publishes each good count whole for the status to read without a lock. A
// count that fails is logged; the last good one stays.
class CrashReportCount final : public BackgroundService {
 public:
  static constexpr std::chrono::seconds kPeriod{60};
  // The reports, and whether the listing stopped at its limit.
  using Lister = std::function<support::CrashReportListing()>;
  using Clock = std::function<support::UtcTime()>;

  // Without a lister, the system's folder and the homes under "/Users", up to 1,000 reports;
  // without a clock, the system's.
  CrashReportCount(asio::any_io_executor executor, const logging::LoggerFactory& loggers,
                   Lister lister = {}, Clock clock = {},
                   std::chrono::steady_clock::duration period = kPeriod);
  std::string_view Name() const override { return "CrashReportCount"; }

  // The last good count, or none before the first.
  std::optional<support::CrashSummary> Latest() const;

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  void CountOnce();

  logging::EventLog<logging::CrashReportCountEvents> log_;
  Lister lister_;
  Clock clock_;
  std::chrono::steady_clock::duration period_;
  std::atomic<std::shared_ptr<const support::CrashSummary>> latest_;
};

// Handed the trail when the audit service starts, before the writer runs.
class IAuditStartHook {
 public:
  virtual ~IAuditStartHook() = default;
  virtual void OnAuditStarted(support::IAuditTrail& trail) = 0;
};

class AuditService final : public BackgroundService {
 public:
  AuditService(asio::any_io_executor executor, std::shared_ptr<support::AuditTrail> trail,
               AgentVersion version, std::vector<std::shared_ptr<IAuditStartHook>> hooks = {});
  std::string_view Name() const override { return "AuditService"; }
  // Records `AgentStarted` and runs the hooks in order, then starts the writer.
  asio::awaitable<void> StartAsync(base::CancellationToken cancel) override;

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<support::AuditTrail> trail_;
  AgentVersion version_;
  std::vector<std::shared_ptr<IAuditStartHook>> hooks_;
};

class StopBlockRelease final : public IHostedService {
 public:
  explicit StopBlockRelease(std::shared_ptr<remote::ActiveSessions> sessions);
  std::string_view Name() const override { return "StopBlockRelease"; }
  asio::awaitable<void> StartAsync(base::CancellationToken) override { co_return; }
  asio::awaitable<void> StopAsync(base::CancellationToken) override;

 private:
  std::shared_ptr<remote::ActiveSessions> sessions_;
};

class CloseBlockWatchService final : public BackgroundService {
 public:
  CloseBlockWatchService(
      asio::any_io_executor executor, std::shared_ptr<remote::ActiveSessions> sessions,
      std::chrono::steady_clock::duration period = remote::CloseBlockWatch::kPeriod);
  std::string_view Name() const override { return "CloseBlockWatchService"; }

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::chrono::steady_clock::duration period_;
};

class KeepAwakeService final : public BackgroundService {
 public:
  // Makes the assertion for one run, given the callback of a failed wake of the display.
  using MakeAssertion = std::function<std::shared_ptr<remote::IdleSleepAssertion>(
      remote::IdleSleepAssertion::OnWakeFailure on_wake_failure)>;

  KeepAwakeService(asio::any_io_executor executor, std::shared_ptr<remote::IKeepAwakeLog> log,
                   std::shared_ptr<remote::ActiveSessions> sessions, MakeAssertion make_assertion);
  std::string_view Name() const override { return "KeepAwakeService"; }

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<remote::IKeepAwakeLog> log_;
  std::shared_ptr<remote::ActiveSessions> sessions_;
  MakeAssertion make_assertion_;
};

class SystemPowerService final : public BackgroundService {
 public:
  SystemPowerService(asio::any_io_executor executor, std::shared_ptr<remote::SystemResume> resume,
                     const logging::LoggerFactory& loggers,
                     std::string socket_path =
                         std::string(platform::power::PowerNotificationPort::kDefaultSocket));
  std::string_view Name() const override { return "SystemPowerService"; }

  void LogSleeping() const { log_.Log<"LogSleeping">(); }
  void LogWoke() const { log_.Log<"LogWoke">(); }
  void LogNotWatched(const std::string& reason) const { log_.Log<"LogNotWatched">(reason); }
  void LogFault(const std::string& reason) const { log_.Log<"LogFault">(reason); }

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<remote::SystemResume> resume_;
  logging::EventLog<logging::SystemPowerServiceEvents> log_;
  std::string socket_path_;
};

// Reads the console user into the input gate when it starts, at every change notice of the
// console-user record and every 5 s. A reading that fails closes the gate (only releases pass)
// until one succeeds, and is logged.
class ConsoleInputService final : public BackgroundService {
 public:
  static constexpr std::chrono::seconds kPeriod{5};

  // A missing gate is an argument error ("gate").
  ConsoleInputService(asio::any_io_executor executor,
                      std::shared_ptr<sessions::ConsoleInputGate> gate,
                      const logging::LoggerFactory& loggers,
                      std::string record_path = platform::console::FileConsoleStore::kDefaultPath,
                      std::chrono::steady_clock::duration period = kPeriod);
  std::string_view Name() const override { return "ConsoleInputService"; }

  void Read() { gate_->ReadConsole(); }
  void OnReadFailed(const logging::LogFailure& failure);

 protected:
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  std::shared_ptr<sessions::ConsoleInputGate> gate_;
  logging::EventLog<logging::ConsoleInputServiceEvents> log_;
  std::string record_path_;
  std::chrono::steady_clock::duration period_;
};

// "endpoint-seen" of the daemon directory as the watch's store of whether the app was seen.
class EndpointSeenStore final : public update::IEndpointSeenStore {
 public:
  explicit EndpointSeenStore(std::shared_ptr<SocketDirectory> directory)
      : file_(std::move(directory)) {}
  bool Read() override { return file_.Read(); }
  void Write(std::chrono::system_clock::time_point instant) override { file_.Write(instant); }

 private:
  remote::EndpointSeenFile file_;
};

class EndpointWatchService final : public BackgroundService {
 public:
  static constexpr std::chrono::minutes kPeriod{10};

  // A missing part is an `ArgumentException` naming it.
  EndpointWatchService(asio::any_io_executor executor,
                       std::shared_ptr<remote::ActiveSessions> sessions,
                       std::shared_ptr<update::IEndpointSeenStore> seen,
                       update::EndpointInstall::Where where,
                       std::shared_ptr<ISelfUninstall> uninstall, std::shared_ptr<IClock> time,
                       const logging::LoggerFactory& loggers);
  // Releases a session hold still kept.
  ~EndpointWatchService() override;
  std::string_view Name() const override { return "EndpointWatchService"; }

  void LogSeen() const { log_.Log<"LogSeen">(); }
  void LogSeenNotKept(const std::exception& e) const { log_.LogWith<"LogSeenNotKept">(e); }
  void LogSeenUnreadable(const std::exception& e) const { log_.LogWith<"LogSeenUnreadable">(e); }
  void LogUninstallStarted(const std::string& output) const {
    log_.Log<"LogUninstallStarted">(output);
  }
  void LogUninstallNotStarted(const std::exception& e) const {
    log_.LogWith<"LogUninstallNotStarted">(e);
  }
  void LogUninstallEnded() const { log_.Log<"LogUninstallEnded">(); }

 protected:
  // Looks at once (within the host's start), then every 10 minutes; ends once the uninstall
  // couldn't be started, or when the daemon stops.
  asio::awaitable<void> ExecuteAsync(base::CancellationToken stopping) override;

 private:
  // One look; true when the uninstall is to start.
  asio::awaitable<bool> LookAsync();
  // The uninstall started, or none (logged, the hold released) when it couldn't be.
  asio::awaitable<std::optional<ISelfUninstall::Running>> StartUninstallAsync();

  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::shared_ptr<update::IEndpointSeenStore> seen_;
  update::EndpointInstall::Where where_;
  std::shared_ptr<ISelfUninstall> uninstall_;
  std::shared_ptr<IClock> time_;
  logging::EventLog<logging::EndpointWatchServiceEvents> log_;
  std::optional<update::EndpointRemoval> removal_;
  std::optional<remote::ActiveSessions::UpdateHold> hold_;
};

}  // namespace trd::daemon::host
