// The events of the agent's and the indicator's supervision and of the video relay.
// One row per event: id, level, name, message template, whether a failure is attached;
// see log_event.h for how a component logs them.
#pragma once

#include "daemon/host/logging/log_event.h"

namespace trd::daemon::host::logging {

// clang-format off
struct HelperSupervisorLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.HelperSupervisorService";
  static constexpr LogEvent kEvents[] = {
      {501, LogLevel::Information, "LogStopping", "The daemon is stopping; the session helper stops with it.", Attached::None},
      {502, LogLevel::Information, "LogWaitingForConsoleSession", "Nobody signed in on the console to start the session helper for; waiting for a sign-in.", Attached::None},
      {503, LogLevel::Warning, "LogLaunchFailed", "The session helper couldn't be started in audit session {SessionId}: {Failure}.", Attached::Failure},
      {504, LogLevel::Information, "LogStarted", "Session helper {ProcessId} started in audit session {SessionId}.", Attached::None},
      {505, LogLevel::Warning, "LogNotConnected", "Session helper {ProcessId} didn't connect.", Attached::None},
      {506, LogLevel::Warning, "LogCallerRejected", "Session helper {ProcessId}'s connection rejected: {Check}.", Attached::Failure},
      {507, LogLevel::Warning, "LogNotAccepted", "Session helper {ProcessId} not accepted: {Outcome}.", Attached::Failure},
      {508, LogLevel::Information, "LogAccepted", "Session helper {ProcessId} connected {Milliseconds} ms after it was started.", Attached::None},
      {509, LogLevel::Information, "LogHealthChanged", "Session helper {ProcessId} health: {Faults}.", Attached::None},
      {510, LogLevel::Information, "LogViewChanged", "Session helper {ProcessId} is following the {Desktop} desktop; its session's owner: {Owner}.", Attached::None},
      {511, LogLevel::Information, "LogEnded", "Session helper {ProcessId}'s connection ended: {Reason}.", Attached::Failure},
      {512, LogLevel::Warning, "LogEndedAbnormally", "Session helper {ProcessId}'s connection ended: {Reason}.", Attached::Failure},
      {513, LogLevel::Information, "LogConsoleSessionChanged", "The console moved from audit session {HelperSessionId} to audit session {ConsoleSessionId}; replacing session helper {ProcessId}.", Attached::None, "ProcessId,HelperSessionId,ConsoleSessionId"},
      {514, LogLevel::Information, "LogConsoleDetached", "Audit session {HelperSessionId} no longer has the console (signed out, switched away, or the login window); stopping session helper {ProcessId}.", Attached::None, "ProcessId,HelperSessionId"},
      {515, LogLevel::Information, "LogExited", "Session helper {ProcessId} exited; {Memory}.", Attached::None},
      {517, LogLevel::Warning, "LogExitedAbnormally", "Session helper {ProcessId} exited: {ExitCode}; {Memory}.", Attached::None},
      {518, LogLevel::Error, "LogExitUnconfirmed", "Session helper {ProcessId} didn't exit after being terminated.", Attached::None},
      {519, LogLevel::Information, "LogBackingOff", "Starting the session helper again in {Delay} ({Failures} failures in a row).", Attached::None},
      {520, LogLevel::Information, "LogSocketListening", "Helper socket listening.", Attached::None},
      {521, LogLevel::Warning, "LogRefused", "Helper connection refused as it was accepted: {Reason}, {Check}.", Attached::Failure},
      {522, LogLevel::Error, "LogHandlerFault", "A helper connection's handler failed.", Attached::Failure},
      {523, LogLevel::Error, "LogConsoleWatchFault", "Reading the console user after a change failed.", Attached::Failure},
      {524, LogLevel::Critical, "LogSocketStopped", "The helper socket stopped accepting; the daemon stops, for launchd to start it again.", Attached::Failure},
      {525, LogLevel::Warning, "LogOverMemoryCap", "Session helper {ProcessId} uses {Footprint} MiB, over its {Cap} MiB cap; ended it.", Attached::None},
      {526, LogLevel::Information, "LogWaitingForAttach", "The login window has the console; waiting for its helper, the LoginWindow agent launchd starts.", Attached::None},
      {527, LogLevel::Information, "LogAttached", "Session helper {ProcessId}, the login window's, connected.", Attached::None},
      {528, LogLevel::Information, "LogReplacingForScreenRecording", "Session helper {ProcessId} has reported the Screen Recording grant missing for {After}; replacing it, since only a new process sees that grant turned on.", Attached::None},
      {530, LogLevel::Information, "LogReplacingForGrantsTurnedOn", "Session helper {ProcessId} reports a permission turned on that only a new helper can use; replacing it.", Attached::None},
  };
};

struct IndicatorSupervisorLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.IndicatorSupervisorService";
  static constexpr LogEvent kEvents[] = {
      {601, LogLevel::Information, "LogWaitingForUser", "No account is signed in to the console; the indicator waits for one.", Attached::None},
      {602, LogLevel::Warning, "LogLaunchFailed", "The indicator couldn't be started in audit session {SessionId}: {Failure}.", Attached::Failure},
      {603, LogLevel::Information, "LogStarted", "Indicator {ProcessId} started in audit session {SessionId}.", Attached::None},
      {604, LogLevel::Warning, "LogNotConnected", "Indicator {ProcessId} didn't connect.", Attached::None},
      {605, LogLevel::Warning, "LogCallerRejected", "Indicator {ProcessId} was refused: its peer failed the check ({Check}).", Attached::Failure},
      {606, LogLevel::Warning, "LogNotAccepted", "Indicator {ProcessId} wasn't accepted: {Outcome}.", Attached::Failure},
      {607, LogLevel::Information, "LogAccepted", "Indicator {ProcessId} connected.", Attached::None},
      {608, LogLevel::Information, "LogEnded", "Indicator {ProcessId}'s connection ended: {Reason}.", Attached::Failure},
      {609, LogLevel::Warning, "LogEndedAbnormally", "Indicator {ProcessId}'s connection ended abnormally: {Reason}.", Attached::Failure},
      {610, LogLevel::Warning, "LogLocalStop", "The local user stopped remote access: {Ended} session(s) ended, new ones blocked for 5 minutes.", Attached::None},
      {611, LogLevel::Information, "LogUserChanged", "The console's user changed; letting go of indicator {ProcessId}.", Attached::None},
      {612, LogLevel::Information, "LogExited", "Indicator {ProcessId} exited with {ExitCode}.", Attached::None},
      {613, LogLevel::Warning, "LogExitUnconfirmed", "Indicator {ProcessId} didn't confirm exiting.", Attached::None},
      {614, LogLevel::Information, "LogBackingOff", "Waiting for the indicator again in {Delay} ({Failures} failures in a row).", Attached::None},
      {615, LogLevel::Information, "LogWaitingForAttach", "Waiting for the console user's indicator, the LaunchAgent launchd starts, in audit session {SessionId}.", Attached::None},
      {616, LogLevel::Information, "LogAttached", "Indicator {ProcessId}, the console user's LaunchAgent, connected.", Attached::None},
      {620, LogLevel::Information, "LogSocketListening", "Indicator socket listening.", Attached::None},
      {621, LogLevel::Warning, "LogRefused", "Indicator connection refused as it was accepted: {Reason}, {Check}.", Attached::Failure},
      {622, LogLevel::Error, "LogHandlerFault", "An indicator connection's handler failed.", Attached::Failure},
      {623, LogLevel::Error, "LogConsoleWatchFault", "Reading the console user after a change failed.", Attached::Failure},
      {624, LogLevel::Critical, "LogSocketStopped", "The indicator socket stopped accepting; the daemon stops, for launchd to start it again.", Attached::Failure},
      {625, LogLevel::Debug, "LogNotAwaited", "Indicator connection refused as it was accepted: not the one awaited ({Check}).", Attached::None},
      {626, LogLevel::Information, "LogGrantsSent", "The indicator asked for the {Grant} grant; the helper was asked to request it.", Attached::None},
      {627, LogLevel::Information, "LogGrantsHeld", "The indicator asked for the {Grant} grant; its session's helper isn't connected or isn't keeping up, so the request waits for it.", Attached::None},
      {628, LogLevel::Information, "LogUpdateCheckRequested", "Check for Updates was chosen in the menu bar's menu: the next update check runs now, or a minute after the last one ended.", Attached::None},
      {629, LogLevel::Information, "LogSupportFileRequested", "Download Support File was chosen in the menu bar's menu: the support file is being made for the indicator.", Attached::None},
      {630, LogLevel::Warning, "LogSupportFileNotMade", "The support file the menu bar's menu asked for couldn't be made.", Attached::Failure},
      {631, LogLevel::Warning, "LogUninstallNotAuthorized", "Uninstall was asked for from the indicator without an administrator's authorization: nothing was started.", Attached::None},
      {632, LogLevel::Warning, "LogUninstallStarted", "An administrator authorized Uninstall in the menu bar's menu: the uninstall is started, its output in {Output}.", Attached::None},
      {633, LogLevel::Error, "LogUninstallNotStarted", "An administrator authorized Uninstall in the menu bar's menu, but it couldn't be started ({Reason}).", Attached::None},
      {634, LogLevel::Error, "LogUninstallEnded", "The uninstall the menu bar's menu started ended with this daemon still running: nothing was removed. Its output is in {Output}; the menu can start it again.", Attached::None},
      {635, LogLevel::Error, "LogUninstallRightNotRegistered", "The uninstall right couldn't be registered in the authorization database with an administrator's password no other prompt shares: Uninstall in the menu bar's menu is refused until the daemon starts again.", Attached::None},
      {636, LogLevel::Information, "LogLocalClose", "Close and Stop Remote Access was chosen in the indicator's menu: {Outcome}, {Ended} sessions ended.", Attached::None},
  };
};

struct VideoRelayLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Media.VideoRelay";
  static constexpr LogEvent kEvents[] = {
      {801, LogLevel::Information, "LogFrameFromHelper", "First video frame reached the daemon {Milliseconds} ms after the helper was told to start (keyframe: {Keyframe}, {Bytes} bytes).", Attached::None},
      {802, LogLevel::Information, "LogFirstFrame", "First video frame sent {Milliseconds} ms after the helper was told to start (keyframe: {Keyframe}, {Bytes} bytes).", Attached::None},
      {803, LogLevel::Information, "LogStats", "{Stats}", Attached::None},
  };
};

// clang-format on

}  // namespace trd::daemon::host::logging
