// The events of the update check, of the updater copy's run and of the session holds an
// updater asks for.
// One row per event: id, level, name, message template, whether a failure is attached;
// see log_event.h for how a component logs them.
#pragma once

#include "daemon/host/logging/log_event.h"

namespace trd::daemon::host::logging {

// clang-format off
struct UpdateCheckLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.UpdateService";
  static constexpr LogEvent kEvents[] = {
      {1701, LogLevel::Warning, "LogNotConfigured", "Update checks are off: there is no macOS product for {Architecture}.", Attached::None},
      {1702, LogLevel::Warning, "LogNotInstalled", "Update checks are off: the daemon doesn't run from the installed bundle, the only one an update replaces.", Attached::None},
      {1703, LogLevel::Error, "LogBroke", "The update check broke off; it is tried again later.", Attached::Failure},
      {1704, LogLevel::Information, "LogUpdaterStillRunning", "An updater is running; no update check now.", Attached::None},
      {1705, LogLevel::Warning, "LogUnreachable", "The update service didn't answer: {Failure}.", Attached::None},
      {1706, LogLevel::Warning, "LogAnswerInvalid", "The update service's answer couldn't be used: {Problem}.", Attached::None},
      {1707, LogLevel::Information, "LogUpToDate", "Up to date: {Installed} is installed, the latest release for this machine is {Latest}.", Attached::None},
      {1708, LogLevel::Information, "LogNoRelease", "Up to date: {Installed} is installed, and no release is offered for this machine.", Attached::None},
      {1709, LogLevel::Information, "LogOffered", "Update to {Version} offered ({Installed} installed): an installer of {Size} bytes, downloaded unless it is here already.", Attached::None},
      {1710, LogLevel::Warning, "LogDownloadFailed", "The installer of {Version} wasn't downloaded: {Outcome}, {Problem}.", Attached::None},
      {1711, LogLevel::Error, "LogRejected", "The installer of {Version} was rejected: {Verdict} (signature {Signature}, signed by {Signer}, version {FileVersion}). It was removed; nothing installs.", Attached::None},
      {1712, LogLevel::Information, "LogWaitingForIdle", "The installer of {Version} is downloaded and checked; it installs once no session is active.", Attached::None},
      {1713, LogLevel::Error, "LogUpdaterNotStarted", "The updater for {Version} didn't start: {Problem}.", Attached::None},
      {1714, LogLevel::Information, "LogUpdaterStarted", "Installing {Version}: the updater is running, and new sessions are declined until it ends.", Attached::None},
      {1715, LogLevel::Warning, "LogUpdaterEnded", "The updater for {Version} ended and this version is still running: see the updater's log, updates/updater.log. New sessions are accepted again.", Attached::None},
      {1716, LogLevel::Warning, "LogNoService", "Update checks are off: no instance of the update service carries builds for the backend this daemon was built for.", Attached::None},
      {1717, LogLevel::Warning, "LogFailedHereBefore", "{Version} is offered, and this Mac's last update to it ended {Outcome}: it isn't tried again, and the next version is.", Attached::None},
      {1718, LogLevel::Warning, "LogRejectedBefore", "The installer of {Version} offered is the one rejected before ({Result}): it isn't downloaded again until another is offered.", Attached::None},
  };
};

struct UpdaterLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.Update";
  static constexpr LogEvent kEvents[] = {
      {1801, LogLevel::Information, "LogStarting", "Updating from {Installed} to {Version}.", Attached::None, "Installed,Version"},
      {1802, LogLevel::Error, "LogIncomingMissing", "There is no downloaded pkg to install.", Attached::None},
      {1803, LogLevel::Error, "LogIncomingRejected", "The downloaded pkg was rejected: {Verdict} (signature {Signature}, signed by {Signer}, version {FileVersion}, {Length} bytes). Nothing was installed.", Attached::None},
      {1804, LogLevel::Warning, "LogRollbackMissing", "There is no pkg of the installed version to roll back to; updating without one.", Attached::None},
      {1805, LogLevel::Warning, "LogRollbackUnusable", "The installed version's pkg can't be used to roll back: {Verdict} (signature {Signature}, version {FileVersion}); updating without one.", Attached::None},
      {1806, LogLevel::Information, "LogInstallerExited", "installer for {Version} exited with {ExitCode} after {Seconds:F0} s.", Attached::None},
      {1807, LogLevel::Error, "LogInstallerNotFinished", "installer for {Version} didn't start, or didn't finish and was ended after {Seconds:F0} s.", Attached::None},
      {1808, LogLevel::Information, "LogRunning", "{Version} is running, {Seconds:F0} s after its installer exited.", Attached::None},
      {1809, LogLevel::Error, "LogNotRunning", "{Version} wasn't running within {Minutes:F0} minutes of its installer exiting.", Attached::None},
      {1810, LogLevel::Error, "LogRollbackRejected", "The pkg to roll back to was rejected: {Verdict} (signature {Signature}, version {FileVersion}). Not rolled back.", Attached::None},
      {1811, LogLevel::Information, "LogInstalled", "Update to {Version}: installed.", Attached::None},
      {1812, LogLevel::Error, "LogRolledBack", "Update to {Version}: rolled back to the installed version.", Attached::None},
      {1813, LogLevel::Error, "LogFailed", "Update to {Version}: failed.", Attached::None},
      {1814, LogLevel::Warning, "NotHandedTheLock", "This copy runs only as the installed bundle's update starts it, with the updater's lock handed over; it did nothing.", Attached::None},
      {1815, LogLevel::Error, "Broke", "The update broke off.", Attached::Failure},
      {1816, LogLevel::Warning, "LogJobStarted", "The install left {Job} unloaded; it was started again from its plist.", Attached::None},
      {1817, LogLevel::Error, "LogJobNotStarted", "The install left {Job} unloaded, and launchd didn't start it from its plist: it starts at the next restart, or the next login window.", Attached::None},
      {1818, LogLevel::Warning, "LogSuperseded", "{Running} answered while the update was judged: another install's, not this update's. The judgement ends, and no rollback is started or waited for from here.", Attached::None},
      {1819, LogLevel::Warning, "LogFinishedSuperseded", "Update to {Version}: superseded by another install; the judgement ended there.", Attached::None},
      {1820, LogLevel::Error, "NotRecorded", "The update's outcome couldn't be recorded for status.", Attached::Failure},
  };
};

struct UpdateHoldsEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Daemon.UpdateHolds";
  static constexpr LogEvent kEvents[] = {
      {1601, LogLevel::Information, "LogHeld", "An updater asked: new sessions are held off while it runs.", Attached::None},
      {1602, LogLevel::Warning, "LogSessionConnected", "An updater asked for new sessions to be held off, but a session is connected: nothing held.", Attached::None},
      {1603, LogLevel::Information, "LogLifted", "The updater's lock is free: new sessions are accepted again.", Attached::None},
      {1604, LogLevel::Warning, "LogLimitPassed", "The updater still holds its lock after {Limit}: new sessions are accepted again.", Attached::None},
      {1605, LogLevel::Warning, "LogLockUnreadable", "The updater's lock can't be looked at: new sessions are accepted again.", Attached::Failure},
  };
};

// clang-format on

}  // namespace trd::daemon::host::logging
