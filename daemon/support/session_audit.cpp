#include "daemon/support/session_audit.h"

#include <limits>

#include "daemon/host/interop/failure.h"
#include "ipc/utf.h"

namespace trd::daemon::support {

using host::interop::ArgumentException;
using host::interop::ArgumentOutOfRangeException;

namespace {

int32_t Saturated(int64_t n) {
  return n > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max()
                                                 : static_cast<int32_t>(n);
}

}  // namespace

int64_t Utf8Size(std::string_view text) {
  return static_cast<int64_t>(trd::ipc::Utf8SizeReplacing(text));
}

SessionAudit::SessionAudit(std::shared_ptr<IAuditTrail> trail, std::string session_id,
                           std::string viewer_id, AllowedOperations operations)
    : trail_(std::move(trail)), session_id_(std::move(session_id)) {
  if (!trail_) throw ArgumentException("trail");
  if (session_id_.empty()) throw ArgumentException("sessionId");
  if (viewer_id.empty()) throw ArgumentException("viewerId");
  trail_->Record(SessionStarted{session_id_, std::move(viewer_id), operations});
}

bool SessionAudit::Declined(const std::shared_ptr<IAuditTrail>& trail, std::string_view session_id,
                            std::string_view viewer_id, SessionDecline reason) {
  if (!trail) throw ArgumentException("trail");
  return trail->Record(SessionDeclined{std::string(session_id), std::string(viewer_id), reason});
}

bool SessionAudit::Bound(std::string_view account_sid) {
  if (account_sid.empty()) throw ArgumentException("accountSid");
  return trail_->Record(SessionBound{session_id_, std::string(account_sid)});
}

bool SessionAudit::CtrlAltDel(CtrlAltDelOutcome outcome) {
  return trail_->Record(CtrlAltDelPressed{session_id_, outcome});
}

bool SessionAudit::ClipboardFromViewer(std::string_view text, ClipboardOutcome outcome) {
  return trail_->Record(ClipboardCrossed{session_id_, ClipboardDirection::FromViewer,
                                         Saturated(Utf8Size(text)), outcome});
}

bool SessionAudit::ClipboardFromViewerTooLarge(int64_t utf8_bytes) {
  if (utf8_bytes < 0) throw ArgumentOutOfRangeException("utf8Bytes");
  return trail_->Record(ClipboardCrossed{session_id_, ClipboardDirection::FromViewer,
                                         Saturated(utf8_bytes), ClipboardOutcome::TooLarge});
}

bool SessionAudit::ClipboardToViewer(std::string_view text) {
  return trail_->Record(ClipboardCrossed{session_id_, ClipboardDirection::ToViewer,
                                         Saturated(Utf8Size(text)), ClipboardOutcome::Sent});
}

void SessionAudit::Ended(SessionEndReason reason) {
  if (ended_.exchange(true)) return;
  trail_->Record(SessionEnded{session_id_, reason});
}

ConsoleViewAudit::ConsoleViewAudit(std::shared_ptr<remote::ActiveSessions> sessions,
                                   std::shared_ptr<IAuditTrail> trail)
    : sessions_(std::move(sessions)), trail_(std::move(trail)) {
  if (!sessions_) throw ArgumentException("sessions");
  if (!trail_) throw ArgumentException("trail");
}

boost::asio::awaitable<void> ConsoleViewAudit::OnHelperMessageAsync(
    const pb::HelperToService& message, const supervision::ConsoleView& view) {
  if (message.message_case() != pb::HelperToService::kDesktopChanged) co_return;
  if (sessions_->Snapshot().Sessions.empty()) co_return;
  const pb::DesktopChanged& changed = message.desktop_changed();
  std::optional<bool> locked;
  if (changed.has_screen_locked()) locked = changed.screen_locked();
  trail_->Record(ConsoleViewChanged{view.Desktop, view.Owner.Kind(), locked});
}

}  // namespace trd::daemon::support
