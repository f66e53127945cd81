// The events of the audit trail, its upload, and the saved stop and close blocks.
// One row per event: id, level, name, message template, whether a failure is attached;
// see log_event.h for how a component logs them.
#pragma once

#include "daemon/host/logging/log_event.h"

namespace trd::daemon::host::logging {

// clang-format off
struct AuditTrailLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Audit.AuditTrail";
  static constexpr LogEvent kEvents[] = {
      {1001, LogLevel::Error, "LogUnwritable", "The audit trail can't be written: new sessions are declined until it can.", Attached::Failure},
      {1002, LogLevel::Information, "LogWritable", "The audit trail is written again.", Attached::None},
      {1003, LogLevel::Error, "LogFull", "The audit trail's buffer is full ({Capacity} events): new sessions are declined, and events dropped, until they are sent.", Attached::None},
      {1004, LogLevel::Warning, "LogRepeatableFull", "The audit trail's buffer holds {Limit} events, all but its reserve for sessions: clipboard, Stop and desktop events are counted rather than kept until they are sent. Sessions are still admitted and recorded.", Attached::None},
  };
};

struct AuditUploadLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Audit.AuditUpload";
  static constexpr LogEvent kEvents[] = {
      {2001, LogLevel::Information, "LogSent", "Audit events sent: {Count}, through {Through}.", Attached::None},
      {2002, LogLevel::Warning, "LogNotSent", "Audit events not sent ({Outcome}, {Detail}): {Count} from {First}, kept, and sent again in {RetryIn}.", Attached::None},
      {2003, LogLevel::Warning, "LogBadAcknowledgment", "The audit ingestion acknowledged {Through}, outside the batch {First} - {Last}: nothing removed, sent again in {RetryIn}.", Attached::None},
      {2004, LogLevel::Warning, "LogFailed", "Audit events couldn't be sent: tried again in {RetryIn}.", Attached::Failure},
      {2005, LogLevel::Warning, "LogNotRemoved", "Sent audit events couldn't all be removed: tried again before anything else is sent, and sent again after a restart.", Attached::Failure},
      {2006, LogLevel::Warning, "LogSetAside", "The audit ingestion refused audit event {Sequence} on its own ({Outcome}, {Detail}): it was set aside in audit-quarantine, counted as dropped, and the events after it are sent.", Attached::None},
  };
};

struct CloseBlockLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Sessions.ActiveSessions";
  static constexpr LogEvent kEvents[] = {
      {901, LogLevel::Information, "LogRestored", "Remote access closed from before the daemon started is still off, until that sign-in ends or the Mac restarts.", Attached::None},
      {902, LogLevel::Error, "LogUnreadable", "The saved close couldn't be read: remote access is off until the Mac restarts.", Attached::Failure},
      {903, LogLevel::Error, "LogNotSaved", "The close couldn't be saved, or synced to the disk: it was a Stop instead, or holds until the daemon stops.", Attached::Failure},
      {904, LogLevel::Warning, "LogSignInUnreadable", "The sign-in that asked to close remote access couldn't be read: it was a Stop instead.", Attached::None},
      {905, LogLevel::Warning, "LogNotRemoved", "An ended close's saved block couldn't be removed.", Attached::Failure},
      {906, LogLevel::Information, "LogEnded", "The sign-in that closed remote access has ended: new sessions can be admitted again.", Attached::None},
      {907, LogLevel::Warning, "LogNotReopened", "Tovan Endpoint's Reopen couldn't remove the saved close: remote access stays off.", Attached::Failure},
  };
};

struct StopBlockLogEvents {
  static constexpr std::string_view kCategory = "TovanRemoteDesktop.Core.Sessions.ActiveSessions";
  static constexpr LogEvent kEvents[] = {
      {1401, LogLevel::Information, "LogRestored", "A local Stop from before the daemon started still blocks new sessions, until {Until:O}.", Attached::None},
      {1402, LogLevel::Error, "LogUnreadable", "The saved local Stop couldn't be read: new sessions are blocked for 5 minutes from now.", Attached::Failure},
      {1403, LogLevel::Error, "LogNotSaved", "The local Stop's block couldn't be saved, or synced to the disk: restarting the daemon or the Mac may lift it.", Attached::Failure},
      {1404, LogLevel::Warning, "LogNotRemoved", "An ended local Stop's block couldn't be removed.", Attached::Failure},
  };
};

// clang-format on

}  // namespace trd::daemon::host::logging
