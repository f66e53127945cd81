// The sources of audit events close to where things happen: one `SessionAudit` per viewer
// session, and `ConsoleViewAudit`, the sink of the agent's messages that records desktop
// changes while sessions exist.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "daemon/remote/active_sessions.h"
#include "daemon/supervision/helper_sink.h"
#include "daemon/support/audit_event.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::support {

// The UTF-8 size of text, with every byte sequence that isn't UTF-8 counted as the three bytes
// of the replacement character.
int64_t Utf8Size(std::string_view text);

// One viewer session's audit: records `SessionStarted` when made, then what the session does.
// Every operation but `Ended` gives the trail's answer (whether the event was queued).
class SessionAudit {
 public:
  // A missing trail, or an empty session or viewer id, is an argument error ("trail",
  // "sessionId", "viewerId"); nothing is recorded then.
  SessionAudit(std::shared_ptr<IAuditTrail> trail, std::string session_id, std::string viewer_id,
               AllowedOperations operations);

  // A declined request, for which no session exists.
  static bool Declined(const std::shared_ptr<IAuditTrail>& trail, std::string_view session_id,
                       std::string_view viewer_id, SessionDecline reason);

  // The session was bound to a signed-in account (the account handoff's callback). An empty
  // account is an argument error ("accountSid").
  bool Bound(std::string_view account_sid);
  bool CtrlAltDel(CtrlAltDelOutcome outcome);
  bool ClipboardFromViewer(std::string_view text, ClipboardOutcome outcome);
  // A negative size is out of range ("utf8Bytes").
  bool ClipboardFromViewerTooLarge(int64_t utf8_bytes);
  bool ClipboardToViewer(std::string_view text);
  // Records `SessionEnded` on the first call only, from whichever thread comes first.
  void Ended(SessionEndReason reason);

  const std::string& SessionId() const { return session_id_; }

 private:
  std::shared_ptr<IAuditTrail> trail_;
  std::string session_id_;
  std::atomic<bool> ended_{false};
};

// The fifth of the agent message sinks: a desktop change while at least one session is
// registered records `ConsoleViewChanged` with the stamped view's desktop and owner kind.
class ConsoleViewAudit final : public supervision::IHelperSink {
 public:
  // Both are required ("sessions", "trail").
  ConsoleViewAudit(std::shared_ptr<remote::ActiveSessions> sessions,
                   std::shared_ptr<IAuditTrail> trail);

  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const supervision::ConsoleView& view) override;
  void OnHelperChanged() override {}

 private:
  std::shared_ptr<remote::ActiveSessions> sessions_;
  std::shared_ptr<IAuditTrail> trail_;
};

}  // namespace trd::daemon::support
