// Admission of a viewer's request and the stages of its setup.
//
// Each request the relay delivers becomes a `ViewerSessionRequest`. The viewer session reads
// the facts that decide whether the machine can take it (`SessionReadiness`) and lets its
// `SessionNegotiation` admit or decline it; the same negotiation then guards the rest of the
// setup: each stage (answering the request, negotiating the connection) ends within 30 s on the
// monotonic clock, at most 64 remote candidates are taken, and the negotiation ends once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "daemon/host/clock.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/sessions/session_operations.h"
#include "daemon/supervision/helper_status.h"

namespace trd::daemon::remote {

using sessions::SessionDecline;

struct ViewerSessionRequest {
  std::string SessionId;
  AllowedOperations Operations = AllowedOperations::None;
  std::string ViewerId;
  // The viewer's name, or its id when the request names none.
  std::string ViewerDisplayName;
  std::optional<std::string> ViewerAddress;
  friend bool operator==(const ViewerSessionRequest&, const ViewerSessionRequest&) = default;
};
// "ViewerSessionRequest { SessionId = s, Operations = View, Control, ViewerId = v }": never the
// viewer's name or address.
std::string LogText(const ViewerSessionRequest& request);

// The facts a request is admitted on, read one after another (not one atomic picture).
struct SessionReadiness {
  bool HelperReady = false;
  bool CaptureWorks = false;
  std::optional<UtcTime> StopBlockedUntil;
  bool UpdateHeld = false;
  bool AuditRecording = false;
  bool InputWorks = false;
  bool Closed = false;
  bool AccessKeyShown = false;

  // A missing registry is an argument error ("active").
  static SessionReadiness For(const supervision::HelperStatusSnapshot& helper, bool link_attached,
                              const std::shared_ptr<ActiveSessions>& active, bool audit_recording);
};

struct AdmitDecision {
  bool Declined = false;
  SessionDecline Reason = SessionDecline::NoView;  // when declined
  // Given only with LocallyStopped: the block's end minus now.
  std::optional<std::chrono::nanoseconds> RetryAfter;
  friend bool operator==(const AdmitDecision&, const AdmitDecision&) = default;
};

enum class NegotiationState : int32_t {
  Requested = 0,
  Admitted = 1,
  Negotiating = 2,
  Connected = 3,
  Ended = 4,
};

// One request's stage machine. Not locked by itself: the viewer session serialises its calls.
class SessionNegotiation {
 public:
  using Monotonic = host::IClock::Monotonic;
  static constexpr std::chrono::seconds kStage{30};
  static constexpr int32_t kCandidateLimit = 64;

  // An empty session id is an argument error ("sessionId"). State requested, deadline now + 30 s.
  SessionNegotiation(std::string session_id, AllowedOperations operations, Monotonic now);

  // The checks in their order; the first that applies declines. Admitted while the agent's input
  // can't work, a request with Control is cut to what isn't input (the view-only flag). Only in
  // state requested: otherwise the invalid-operation error "The session was already answered.".
  AdmitDecision Admit(const SessionReadiness& readiness, UtcTime utc_now, Monotonic now);
  // admitted -> negotiating (a new 30 s stage); false in any other state.
  bool BeginNegotiation(Monotonic now);
  // True (and counted) while negotiating and fewer than 64 were taken.
  bool OnRemoteCandidate();
  // negotiating -> connected; false in any other state.
  bool OnConnected();
  // Before connected, once `now` reaches the stage's deadline: ends with TimedOut and gives it.
  std::optional<SessionEndReason> Tick(Monotonic now);
  // The first call ends the negotiation and keeps the reason; later calls return false.
  bool End(SessionEndReason reason);

  const std::string& SessionId() const { return session_id_; }
  AllowedOperations Operations() const { return operations_; }
  bool ViewOnly() const { return view_only_; }
  NegotiationState State() const { return state_; }
  Monotonic Deadline() const { return deadline_; }
  int32_t RemoteCandidates() const { return remote_candidates_; }
  std::optional<SessionEndReason> EndReason() const { return end_reason_; }

 private:
  std::string session_id_;
  AllowedOperations operations_;
  bool view_only_ = false;
  NegotiationState state_ = NegotiationState::Requested;
  Monotonic deadline_;
  int32_t remote_candidates_ = 0;
  std::optional<SessionEndReason> end_reason_;
};

}  // namespace trd::daemon::remote
