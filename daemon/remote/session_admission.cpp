#include "daemon/remote/session_admission.h"

#include "daemon/host/interop/failure.h"

namespace trd::daemon::remote {

using host::interop::ArgumentException;
using host::interop::InvalidOperationException;

std::string LogText(const ViewerSessionRequest& request) {
  return "ViewerSessionRequest { SessionId = " + request.SessionId +
         ", Operations = " + LogText(request.Operations) + ", ViewerId = " + request.ViewerId +
         " }";
}

SessionReadiness SessionReadiness::For(const supervision::HelperStatusSnapshot& helper,
                                       bool link_attached,
                                       const std::shared_ptr<ActiveSessions>& active,
                                       bool audit_recording) {
  if (active == nullptr) throw ArgumentException("active");
  SessionReadiness r;
  r.StopBlockedUntil = active->StopBlockedUntil();
  r.UpdateHeld = active->UpdateHeld();
  r.Closed = active->Closed().has_value();
  r.HelperReady = link_attached && helper.Connected;
  r.CaptureWorks = helper.CaptureWorks();
  r.InputWorks = helper.InputWorks();
  r.AccessKeyShown = active->AccessKeyShown();
  r.AuditRecording = audit_recording;
  return r;
}

SessionNegotiation::SessionNegotiation(std::string session_id, AllowedOperations operations,
                                       Monotonic now)
    : session_id_(std::move(session_id)), operations_(operations), deadline_(now + kStage) {
  if (session_id_.empty()) throw ArgumentException("sessionId");
}

AdmitDecision SessionNegotiation::Admit(const SessionReadiness& r, UtcTime utc_now, Monotonic now) {
  if (state_ != NegotiationState::Requested) {
    throw InvalidOperationException("The session was already answered.");
  }
  auto decline = [&](SessionDecline reason,
                     std::optional<std::chrono::nanoseconds> retry = std::nullopt) {
    End(SessionEndReason::Declined);
    return AdmitDecision{true, reason, retry};
  };
  if (!sessions::HasFlag(operations_, AllowedOperations::View)) {
    return decline(SessionDecline::NoView);
  }
  if (r.Closed) return decline(SessionDecline::LocallyClosed);
  if (r.StopBlockedUntil && *r.StopBlockedUntil > utc_now) {
    return decline(SessionDecline::LocallyStopped, *r.StopBlockedUntil - utc_now);
  }
  if (r.UpdateHeld) return decline(SessionDecline::Updating);
  if (r.AccessKeyShown) return decline(SessionDecline::AccessKeyShown);
  if (!r.AuditRecording) return decline(SessionDecline::AuditUnavailable);
  if (!r.HelperReady) return decline(SessionDecline::HelperNotRunning);
  if (!r.CaptureWorks) return decline(SessionDecline::CaptureNotWorking);

  if (!r.InputWorks && sessions::HasFlag(operations_, AllowedOperations::Control)) {
    operations_ = operations_ & ~(AllowedOperations::Control | AllowedOperations::Clipboard |
                                  AllowedOperations::CtrlAltDel);
    view_only_ = true;
  }
  state_ = NegotiationState::Admitted;
  deadline_ = now + kStage;
  return AdmitDecision{};
}

bool SessionNegotiation::BeginNegotiation(Monotonic now) {
  if (state_ != NegotiationState::Admitted) return false;
  state_ = NegotiationState::Negotiating;
  deadline_ = now + kStage;
  return true;
}

bool SessionNegotiation::OnRemoteCandidate() {
  if (state_ != NegotiationState::Negotiating || remote_candidates_ >= kCandidateLimit) {
    return false;
  }
  ++remote_candidates_;
  return true;
}

bool SessionNegotiation::OnConnected() {
  if (state_ != NegotiationState::Negotiating) return false;
  state_ = NegotiationState::Connected;
  return true;
}

std::optional<SessionEndReason> SessionNegotiation::Tick(Monotonic now) {
  const bool staged = state_ == NegotiationState::Requested ||
                      state_ == NegotiationState::Admitted ||
                      state_ == NegotiationState::Negotiating;
  if (!staged || now < deadline_) return std::nullopt;
  End(SessionEndReason::TimedOut);
  return SessionEndReason::TimedOut;
}

bool SessionNegotiation::End(SessionEndReason reason) {
  if (state_ == NegotiationState::Ended) return false;
  state_ = NegotiationState::Ended;
  end_reason_ = reason;
  return true;
}

}  // namespace trd::daemon::remote
