// The events of enrollment, the relay, the access-key report and keeping the machine awake.
// One row per event: id, level, name, message template, whether a failure is attached;
// see log_event.h for how a component logs them.
#pragma once

#include "daemon/host/logging/log_event.h"

namespace trd::daemon::host::logging {

// clang-format off
struct EnrollmentLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Remote.Enrollment";
  static constexpr LogEvent kEvents[] = {
      {201, LogLevel::Warning, "LogDevEndpoint", "Development build: enrollment goes to the registration API named by TOVAN_REMOTE_DESKTOP_DEV_REMOTE_API.", Attached::None},
      {202, LogLevel::Warning, "LogNotAvailable", "Enrollment refused: this build has no registration API to enroll with.", Attached::None},
      {203, LogLevel::Warning, "LogBusy", "Enrollment refused: another one is running.", Attached::None},
      {204, LogLevel::Warning, "LogTokenMalformed", "Enrollment refused: the registration token isn't in the registration API's form. Nothing was sent.", Attached::None},
      {205, LogLevel::Warning, "LogUnreachable", "Enrollment failed: the registration API didn't answer ({Failure}). The token may still be unused.", Attached::None},
      {206, LogLevel::Warning, "LogUnavailable", "Enrollment failed: the registration API answered with nothing the agent knows ({Problem}). The token may still be unused.", Attached::None},
      {207, LogLevel::Warning, "LogRefused", "Enrollment refused by the registration API: {Rejection}.", Attached::None},
      {208, LogLevel::Error, "LogAnswerInvalid", "Enrollment failed: the registration API redeemed the token, but its answer can't be used ({Problem}). A new install command is needed.", Attached::None},
      {209, LogLevel::Information, "LogEnrolled", "Enrolled (replacing a kept credential: {Replaced}). Relay {RelayHost}, {IceServers} ICE servers, {IceServersDropped} left out as unusable.", Attached::None},
      {210, LogLevel::Warning, "LogNotAudited", "Enrolled, but the audit trail couldn't take the record of it: its queue was full. Status counts what the trail dropped.", Attached::None},
      {211, LogLevel::Error, "LogNotKept", "Enrollment failed: the registration API redeemed the token, but the credential couldn't be kept. A new install command is needed.", Attached::Failure},
      {212, LogLevel::Error, "LogNotKeptUninstalled", "Enrollment failed: the registration API redeemed the token as the agent was being uninstalled, so the credential wasn't kept.", Attached::None},
      {213, LogLevel::Error, "LogDamaged", "The kept machine credential is damaged: the agent counts as not enrolled until a new install command replaces it.", Attached::Failure},
      {214, LogLevel::Warning, "LogUnreadable", "The machine credential couldn't be read just now: it is asked for again.", Attached::Failure},
      {218, LogLevel::Warning, "LogForgotten", "The device was removed in Tovan Network: the machine credential is deleted. The agent stays installed, not enrolled, until a new install command.", Attached::None},
      {219, LogLevel::Warning, "LogForgetSkipped", "The relay said the device was removed, but the credential it was told with isn't the one kept any more: the kept one stays.", Attached::None},
      {220, LogLevel::Error, "LogNotForgotten", "The device was removed in Tovan Network, but the machine credential couldn't be deleted.", Attached::Failure},
      {221, LogLevel::Warning, "LogDevPlainApiRefused", "Development build: TOVAN_REMOTE_DESKTOP_DEV_REMOTE_API is plain http:// on this Mac's loopback, which this daemon takes only from a terminal with TOVAN_REMOTE_DESKTOP_DEV_PLAIN_LOOPBACK=1: there is no registration API to enroll with.", Attached::None},
      {222, LogLevel::Information, "LogBuiltIn", "This daemon is built for the {Environment} Remote backend: enrollment goes to {Host}.", Attached::None},
      {223, LogLevel::Error, "LogOtherBackend", "The kept machine credential was issued by the Remote backend at {Kept}, not by this daemon's at {Own}: it isn't used, and there is no relay connection. Enroll again with an install command for {Own}, which replaces it, or delete it with `sudo bash tools/install-macos-dev.sh uninstall --forget`.", Attached::None, "Kept,Own"},
      {224, LogLevel::Error, "LogBackendNotRecorded", "The kept machine credential doesn't record the Remote backend that issued it - an earlier version kept it - so it isn't used, and there is no relay connection. Enroll again with an install command for {Own}, which replaces it, or delete it with `sudo bash tools/install-macos-dev.sh uninstall --forget`.", Attached::None},
      {225, LogLevel::Error, "LogNoBackendOfItsOwn", "A machine credential is kept (its Remote backend: {Kept}), but this daemon has no Remote backend, so it isn't used. Install a build for a Remote backend and enroll again, or delete it with `sudo bash tools/install-macos-dev.sh uninstall --forget`.", Attached::None},
      {226, LogLevel::Warning, "LogAccessKeySet", "The device's access key is set (key ID {KeyId}): every session proves it from now on.", Attached::None},
      {227, LogLevel::Warning, "LogAccessKeyRemoved", "The device's access key is removed: sessions prove none from now on.", Attached::None},
      {228, LogLevel::Warning, "LogAccessKeyNotEnrolled", "No access key was set or removed: the device isn't enrolled with this agent's backend.", Attached::None},
      {229, LogLevel::Error, "LogAccessKeyNotKept", "The access key wasn't set or removed: the machine credential couldn't be kept with it. The one kept before stays.", Attached::Failure},
      {230, LogLevel::Warning, "LogAccessKeyKept", "Enrolled again without an access key: the one the device had (key ID {KeyId}) stays. access-key remove takes it off.", Attached::None},
      {231, LogLevel::Warning, "LogNetworkUnread", "The MAC addresses couldn't be read ({Problem}): enrollment goes without them, so the registration API can't check that this is the computer the install command was made for.", Attached::None},
      {232, LogLevel::Warning, "LogRecordedRequiredWithoutKey", "Enrolled without an access key, but the Remote backend records the device as needing one: Brackwater doesn't connect until a key is set at the computer with access-key set.", Attached::None},
      {233, LogLevel::Warning, "LogRecordedNotRequiredWithKey", "Enrolled with an access key, but the Remote backend records the device as needing none: Brackwater asks for the key only when a session's offer proves it, so an offer without the proof isn't refused. Enrolling again with the key sets the record.", Attached::None},
      {234, LogLevel::Warning, "LogAccessKeyAlreadySet", "No access key was set: it was to be set only while the device had none, and it is protected, by a key it has or one removed at the computer. That stays.", Attached::None},
      {235, LogLevel::Information, "LogAccessKeyProtectionEnded", "The device is no longer meant to have an access key: its removal at the computer ended the protection too.", Attached::None},
  };
};

struct RelayLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.RelayService";
  static constexpr LogEvent kEvents[] = {
      {301, LogLevel::Information, "LogConnected", "Connected to the relay.", Attached::None},
      {302, LogLevel::Warning, "LogConnectionFailed", "The relay connection failed: {Reason}", Attached::None},
      {303, LogLevel::Error, "LogCredentialRefused", "The relay refused the device's credential: {Reason} It is kept, and tried again within the hour.", Attached::None},
      {304, LogLevel::Warning, "LogReplaced", "A newer connection of this device replaced this one: another copy of the agent may be using its credential.", Attached::None},
      {305, LogLevel::Error, "LogFault", "The relay connection ended on a fault: {ExceptionType}. It is backed off from like a failure.", Attached::None},
      {306, LogLevel::Information, "LogRetrying", "Connecting to the relay again in {Seconds:F0} s.", Attached::None},
      {307, LogLevel::Warning, "LogFrameRefused", "A frame from the relay was refused: {Problem}.", Attached::None},
      {308, LogLevel::Warning, "LogRemoved", "The device was removed: its credential is deleted, and the agent no longer connects.", Attached::None},
      {309, LogLevel::Warning, "LogRemovalSkipped", "The device was removed, but the credential its connection used isn't the one kept any more: nothing was deleted.", Attached::None},
      {310, LogLevel::Error, "LogRemovalFailed", "The device was removed, but its credential couldn't be deleted: trying again in {Seconds:F0} s.", Attached::None},
      {311, LogLevel::Error, "LogMessageFault", "A relay message couldn't be handled ({MessageType}): {ExceptionType}.", Attached::None},
      {312, LogLevel::Information, "LogDeclinedBusy", "A session request was declined as busy: a session is running.", Attached::None},
      {313, LogLevel::Error, "LogSessionFault", "A session couldn't be started: {ExceptionType}.", Attached::None},
      {314, LogLevel::Information, "LogDropped", "A relay {What} for a session that isn't the running one was dropped.", Attached::None},
      {315, LogLevel::Warning, "LogSignalingFailed", "{Line}", Attached::None},
      {317, LogLevel::Warning, "LogUninstallStarted", "The relay asked for this agent's uninstall: the device is removed, and the uninstall is started, its output in {Output}.", Attached::None},
      {318, LogLevel::Error, "LogUninstallNotStarted", "The relay asked for this agent's uninstall, but it couldn't be started ({Reason}): the device is only removed.", Attached::None},
      {319, LogLevel::Warning, "LogUninstallSkipped", "The relay asked for this agent's uninstall, which isn't started here: {Reason}. The device is only removed.", Attached::None},
      {320, LogLevel::Warning, "LogAccessKeyRefused", "A session didn't prove this device's access key, and was refused: {Problem}.", Attached::None},
      {321, LogLevel::Information, "LogReadinessReported", "Told the relay whether this Mac can take a session: {State}, reason {Detail}.", Attached::None},
      {322, LogLevel::Error, "LogReadinessFault", "Whether this Mac can take a session couldn't be told to the relay: {ExceptionType}. It isn't told again until the next connection.", Attached::None},
      {323, LogLevel::Information, "LogResumed", "The machine resumed from sleep: connecting to the relay again now.", Attached::None},
  };
};

struct RelayServiceEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.RelayService";
  static constexpr LogEvent kEvents[] = {
      {402, LogLevel::Information, "LogLine", "{Line}", Attached::None},
  };
};

struct AccessKeyReportLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Remote.AccessKeyReport";
  static constexpr LogEvent kEvents[] = {
      {2501, LogLevel::Information, "LogReported", "The backend has the access key setting: required {Required}.", Attached::None},
      {2502, LogLevel::Warning, "LogDiffers", "The backend answered access key required {Recorded} to a report of {Sent}: reported again at the next start or relay connection.", Attached::None, "Sent,Recorded"},
      {2503, LogLevel::Warning, "LogNotReported", "The access key setting didn't reach the backend ({Detail}, attempt {Attempt}): tried again in {RetryIn}.", Attached::None},
      {2504, LogLevel::Warning, "LogGaveUp", "The access key setting didn't reach the backend after {Attempts} attempts ({Detail}): reported again at the next change, start or relay connection.", Attached::None},
  };
};

struct KeepAwakeLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.KeepAwakeLog";
  static constexpr LogEvent kEvents[] = {
      {2101, LogLevel::Information, "LogHeld", "A session is connected: the display is turned on if it was asleep, and the Mac and its display are kept from sleeping for being idle while one is.", Attached::None},
      {2102, LogLevel::Information, "LogReleased", "No session is connected: the Mac and its display may sleep for being idle again.", Attached::None},
      {2103, LogLevel::Warning, "LogHoldFailed", "The Mac couldn't be kept awake for the connected session: {Reason} It can sleep under the session; tried again when a session connects or ends.", Attached::None},
      {2104, LogLevel::Warning, "LogReleaseFailed", "The assertions keeping the Mac awake couldn't be released with no session connected: {Reason} Tried again when a session connects or ends.", Attached::None},
      {2105, LogLevel::Warning, "LogWakeFailed", "The display couldn't be turned on for the connected session: {Reason} If it is asleep, the viewer sees nothing until someone at the Mac wakes it; tried again when a session connects.", Attached::None},
  };
};

// clang-format on

}  // namespace trd::daemon::host::logging
