// The events of the companion socket and of the long-running services that log as members.
// One row per event: id, level, name, message template, whether a failure is attached;
// see log_event.h for how a component logs them.
#pragma once

#include "daemon/host/logging/log_event.h"

namespace trd::daemon::host::logging {

// clang-format off
struct CompanionLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.CompanionService";
  static constexpr LogEvent kEvents[] = {
      {2301, LogLevel::Information, "LogListening", "Listening on the companion socket.", Attached::None},
      {2302, LogLevel::Warning, "LogRefused", "Companion connection refused as it was accepted: {Reason}, {Check}.", Attached::Failure},
      {2303, LogLevel::Debug, "LogNotEndpoint", "Companion connection refused as it was accepted: not Tovan Endpoint of the console's user ({Check}).", Attached::None},
      {2304, LogLevel::Error, "LogHandlerFault", "Serving a companion connection failed.", Attached::Failure},
      {2305, LogLevel::Error, "LogConsoleWatchFault", "Reading the console user after a change failed.", Attached::Failure},
      {2306, LogLevel::Warning, "LogNotAccepted", "Companion {ProcessId} not accepted: {Outcome}, {Check}.", Attached::Failure},
      {2307, LogLevel::Information, "LogNoSignIn", "Companion {ProcessId} accepted, but its session's sign-in can't be read: closed.", Attached::None},
      {2308, LogLevel::Information, "LogAccepted", "Companion {ProcessId} accepted.", Attached::None},
      {2309, LogLevel::Information, "LogEnded", "Companion {ProcessId} ended: {Reason}.", Attached::Failure},
      {2310, LogLevel::Information, "LogConsoleChanged", "Companion {ProcessId} ended: the console moved to another session or account.", Attached::None},
      {2311, LogLevel::Error, "LogSocketStopped", "The companion socket stopped accepting, or couldn't be made: it is opened again in 5 seconds.", Attached::Failure},
      {2312, LogLevel::Information, "LogLocalStop", "Stop pressed in Tovan Endpoint: {Ended} sessions ended.", Attached::None},
      {2313, LogLevel::Information, "LogLocalClose", "Close and Stop Remote Access chosen in Tovan Endpoint: {Outcome}, {Ended} sessions ended.", Attached::None},
      {2314, LogLevel::Information, "LogUpdateCheckRequested", "Tovan Endpoint asked for an update check: the next one runs now, or a minute after the last.", Attached::None},
      {2315, LogLevel::Information, "LogGrantsRequested", "Tovan Endpoint asked for the {Grant} grant: {Outcome}.", Attached::None},
      {2316, LogLevel::Information, "LogLocalReopen", "Tovan Endpoint lifted its sign-in's Close and Stop Remote Access: new sessions are admitted again, and its indicator started again in {Started} signed-in sessions, not in {NotStarted}.", Attached::None},
      {2317, LogLevel::Debug, "LogReopenIgnored", "Tovan Endpoint's Reopen changed nothing: its sign-in holds no close block, lifted one less than 5 seconds ago, or the saved one couldn't be removed.", Attached::None},
      {2318, LogLevel::Warning, "LogReopenNotRecorded", "Tovan Endpoint's Reopen was refused: the audit trail couldn't record it, so remote access stays off.", Attached::None},
  };
};

struct ControlSocketServiceEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.ControlSocketService";
  static constexpr LogEvent kEvents[] = {
      {101, LogLevel::Information, "LogListening", "Control socket listening.", Attached::None},
      {102, LogLevel::Warning, "LogRefused", "Control connection refused as it was accepted: {Reason}, {Check}.", Attached::Failure},
      {103, LogLevel::Debug, "LogStatusServed", "Control request served: status.", Attached::None},
      {104, LogLevel::Information, "LogEnrollServed", "Control request served: enroll, {Outcome}.", Attached::None},
      {105, LogLevel::Warning, "LogCallerRejected", "Control connection rejected: {Check}.", Attached::Failure},
      {106, LogLevel::Warning, "LogClosed", "Control connection closed without a reply: {Outcome}.", Attached::Failure},
      {107, LogLevel::Error, "LogHandlerFault", "A control connection's handler failed.", Attached::Failure},
      {108, LogLevel::Information, "LogAccessKeyServed", "Control request served: access key.", Attached::None},
      {109, LogLevel::Information, "LogCloseEnded", "An enrollment ended Close and Stop Remote Access: its indicator started again in {Started} signed-in sessions, not in {NotStarted}.", Attached::None},
      {110, LogLevel::Information, "LogUpdateHoldServed", "Control request served: update hold, {Outcome}.", Attached::None},
      {111, LogLevel::Information, "LogAccessKeyHoldServed", "Control request served: access key hold, new sessions held off while an access key was on the screen.", Attached::None},
  };
};

struct ConsoleInputServiceEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.ConsoleInputService";
  static constexpr LogEvent kEvents[] = {
      {1303, LogLevel::Error, "LogConsoleReadFault", "Reading the console user for the viewer's input failed; no input goes anywhere until a reading succeeds.", Attached::Failure},
  };
};

struct CrashReportCountEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.CrashReportCount";
  static constexpr LogEvent kEvents[] = {
      {1901, LogLevel::Warning, "LogCountFailed", "Counting the crash reports failed; status keeps the last count, and the next try is in a minute.", Attached::Failure},
  };
};

struct EndpointWatchServiceEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.EndpointWatchService";
  static constexpr LogEvent kEvents[] = {
      {2401, LogLevel::Information, "LogSeen", "Tovan Endpoint is installed: the agent is removed once it is removed.", Attached::None},
      {2402, LogLevel::Warning, "LogSeenNotKept", "That Tovan Endpoint is installed couldn't be kept; it counts for this run.", Attached::Failure},
      {2403, LogLevel::Warning, "LogSeenUnreadable", "Whether Tovan Endpoint was seen couldn't be read; it counts as never seen, and nothing is removed until it is seen again.", Attached::Failure},
      {2404, LogLevel::Warning, "LogUninstallStarted", "Tovan Endpoint was removed: the agent's uninstall is started, its output to {Output}.", Attached::None},
      {2405, LogLevel::Error, "LogUninstallNotStarted", "Tovan Endpoint was removed, but the agent's uninstall couldn't be started; the next start of the daemon tries again.", Attached::Failure},
      {2406, LogLevel::Error, "LogUninstallEnded", "The agent's uninstall ended with the daemon still running, so it removed nothing; its log says why. Tovan Endpoint is counted missing again from the start.", Attached::None},
  };
};

struct StandardErrorRotationServiceEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.StandardErrorRotationService";
  static constexpr LogEvent kEvents[] = {
      {1501, LogLevel::Information, "LogRotated", "Log rotated: the lines before this one are in {Previous}.", Attached::None},
      {1502, LogLevel::Warning, "LogRotationFailed", "Rotating the log failed; it is tried again at the next check.", Attached::Failure},
  };
};

struct SystemPowerServiceEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.SystemPowerService";
  static constexpr LogEvent kEvents[] = {
      {2201, LogLevel::Information, "LogSleeping", "The Mac is going to sleep.", Attached::None},
      {2202, LogLevel::Information, "LogWoke", "The Mac woke from sleep.", Attached::None},
      {2203, LogLevel::Warning, "LogNotWatched", "The Mac's sleep and wake aren't watched: {Reason} After a wake the relay connection comes back only once the relay's silence shows it gone.", Attached::None},
      {2204, LogLevel::Error, "LogFault", "Handling the Mac's sleep or wake failed: {Reason}", Attached::None},
  };
};

// clang-format on

}  // namespace trd::daemon::host::logging
