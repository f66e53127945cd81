#include "daemon/remote/relay_sessions.h"

#include "base/cancellation.h"
#include "daemon/host/interop/failure.h"
#include "daemon/remote/relay_access.h"
#include "daemon/remote/remote_contract.h"
#include "daemon/support/session_audit.h"

namespace trd::daemon::remote {

namespace asio = boost::asio;
using host::interop::ArgumentException;
using host::interop::ArgumentOutOfRangeException;
using host::interop::FailureTypeName;
using sessions::SessionDecline;

namespace {

bool IsConnectionFailure(const std::exception& e) {
  return dynamic_cast<const RelayConnectionException*>(&e) != nullptr ||
         dynamic_cast<const SignalingSendFailed*>(&e) != nullptr;
}

// A failure the router passes on: a cancellation, or the relay connection's own failure (a
// signalling send that failed is the connection's failure too).
void PassOnIfTheConnections(const std::exception& e) {
  if (base::IsCancellation(e)) throw;
  if (dynamic_cast<const SignalingSendFailed*>(&e) != nullptr) {
    std::throw_with_nested(RelayConnectionException(e.what()));
  }
  if (IsConnectionFailure(e)) throw;
}

}  // namespace

// ---- reasons ----

RelayDeclineReason RelayReasons::ForDecline(SessionDecline decline) {
  switch (decline) {
    case SessionDecline::LocallyStopped:
    case SessionDecline::LocallyClosed:
      return RelayDeclineReason::Blocked;
    case SessionDecline::Busy:
      return RelayDeclineReason::Busy;
    case SessionDecline::NoView:
    case SessionDecline::HelperNotRunning:
    case SessionDecline::CaptureNotWorking:
    case SessionDecline::AccountNotSettled:
    case SessionDecline::Updating:
    case SessionDecline::AuditUnavailable:
    case SessionDecline::AccessKeyRefused:
    case SessionDecline::AccessKeyShown:
      return RelayDeclineReason::NotReady;
  }
  throw ArgumentOutOfRangeException("decline");
}

std::optional<RelayEndReason> RelayReasons::ForEnd(SessionEndReason reason) {
  switch (reason) {
    case SessionEndReason::TimedOut:
    case SessionEndReason::ConnectionFailed:
    case SessionEndReason::Update:
    case SessionEndReason::AccessKeyShown:
      return RelayEndReason::AgentError;
    case SessionEndReason::LocalStop:
    case SessionEndReason::LocalClose:
      return RelayEndReason::LocalStop;
    case SessionEndReason::AccessKeyRefused:
      return RelayEndReason::AccessKeyRefused;
    case SessionEndReason::Declined:
    case SessionEndReason::ViewerLeft:
    case SessionEndReason::RelayDisconnected:
    case SessionEndReason::Removed:
    case SessionEndReason::Revoked:
    case SessionEndReason::Expired:
      return std::nullopt;
  }
  throw ArgumentOutOfRangeException("reason");
}

SessionEndReason RelayReasons::ForBye(RelayByeReason reason) {
  switch (reason) {
    case RelayByeReason::ViewerLeft:
      return SessionEndReason::ViewerLeft;
    case RelayByeReason::Revoked:
      return SessionEndReason::Revoked;
    case RelayByeReason::Expired:
      return SessionEndReason::Expired;
  }
  throw ArgumentOutOfRangeException("reason");
}

// ---- RelaySignaling ----

RelaySignaling::RelaySignaling(std::string session_id, RelaySend send, LineLog line_log)
    : session_id_(std::move(session_id)), send_(std::move(send)), line_log_(std::move(line_log)) {
  if (!RemoteContract::IsSessionId(session_id_)) {
    throw ArgumentException("Not a session ID the relay gave.", "sessionId");
  }
  if (!send_) throw ArgumentException("send");
  if (!line_log_) throw ArgumentException("lineLog");
}

asio::awaitable<void> RelaySignaling::ReadyAsync() {
  int32_t unanswered = kUnanswered;
  state_.compare_exchange_strong(unanswered, kReady);
  std::vector<uint8_t> frame = RelayOutbound::Ready(session_id_);
  try {
    co_await send_(std::move(frame));
  } catch (const RelayConnectionException& e) {
    throw SignalingSendFailed(e.what());
  }
}

asio::awaitable<void> RelaySignaling::DeclinedAsync(SessionDecline reason,
                                                    std::optional<std::chrono::nanoseconds> retry) {
  state_.store(kFinished);
  const RelayDeclineReason wire = RelayReasons::ForDecline(reason);
  std::vector<uint8_t> frame = RelayOutbound::Declined(
      session_id_, wire, wire == RelayDeclineReason::Blocked ? retry : std::nullopt);
  try {
    co_await send_(std::move(frame));
  } catch (const RelayConnectionException& e) {
    throw SignalingSendFailed(e.what());
  }
}

asio::awaitable<void> RelaySignaling::OfferAsync(std::string sdp) {
  std::vector<uint8_t> frame = RelayOutbound::Offer(session_id_, sdp);
  co_await SendFromSession("offer", std::move(frame));
}

asio::awaitable<void> RelaySignaling::CandidateAsync(std::string candidate,
                                                     std::optional<std::string> mid) {
  if (!mid) {
    line_log_("A local candidate without a media ID wasn't sent to the relay.");
    co_return;
  }
  std::vector<uint8_t> frame = RelayOutbound::Candidate(session_id_, candidate, *mid);
  co_await SendFromSession("candidate", std::move(frame));
}

asio::awaitable<void> RelaySignaling::EndedAsync(SessionEndReason reason) {
  state_.store(kFinished);
  const std::optional<RelayEndReason> wire = RelayReasons::ForEnd(reason);
  if (!wire) co_return;
  std::vector<uint8_t> frame = RelayOutbound::Ended(session_id_, *wire);
  co_await SendFromSession("end", std::move(frame));
}

bool RelaySignaling::AdmitsCertificates(const std::vector<std::string>&) { return true; }

asio::awaitable<void> RelaySignaling::AbandonAsync() {
  const int32_t was = state_.exchange(kFinished);
  std::vector<uint8_t> frame;
  if (was == kUnanswered) {
    frame = RelayOutbound::Declined(session_id_, RelayDeclineReason::NotReady, std::nullopt);
  } else if (was == kReady) {
    frame = RelayOutbound::Ended(session_id_, RelayEndReason::AgentError);
  } else {
    co_return;
  }
  co_await send_(std::move(frame));
}

asio::awaitable<void> RelaySignaling::SendFromSession(const char* label,
                                                      std::vector<uint8_t> frame) {
  try {
    co_await send_(std::move(frame));
  } catch (const std::exception& e) {
    line_log_(std::string("The session's ") + label + " couldn't go to the relay: " + e.what());
  }
}

// ---- the router ----

// One started request. The session's ended callback holds its slot, so the slot holds the
// session only weakly: the router's current session is the one owner.
struct RelaySessions::Slot {
  std::weak_ptr<RelaySessions> router;
  std::weak_ptr<IViewerSession> session;
  bool ended = false;
};

// Signs the offer with the kept key before it goes out; the rest passes to the inner signalling.
class RelaySessions::ProvingSignaling final : public ISessionSignaling {
 public:
  ProvingSignaling(std::weak_ptr<RelaySessions> router, SessionKey key, RelayRequest request,
                   std::shared_ptr<RelaySignaling> inner)
      : router_(std::move(router)),
        key_(std::move(key)),
        session_id_(request.SessionId),
        operations_(request.Operations),
        inner_(std::move(inner)) {}

  asio::awaitable<void> ReadyAsync() override { return inner_->ReadyAsync(); }
  asio::awaitable<void> DeclinedAsync(SessionDecline reason,
                                      std::optional<std::chrono::nanoseconds> retry) override {
    return inner_->DeclinedAsync(reason, retry);
  }
  asio::awaitable<void> CandidateAsync(std::string candidate,
                                       std::optional<std::string> mid) override {
    return inner_->CandidateAsync(std::move(candidate), std::move(mid));
  }
  asio::awaitable<void> EndedAsync(SessionEndReason reason) override {
    return inner_->EndedAsync(reason);
  }
  bool AdmitsCertificates(const std::vector<std::string>& certificates) override {
    auto router = router_.lock();
    return router && router->CertificatesProved(session_id_, certificates);
  }
  bool KeyProved() override {
    auto router = router_.lock();
    return router && router->KeyProved(session_id_);
  }

  asio::awaitable<void> OfferAsync(std::string sdp) override {
    std::optional<SignedOffer> signed_offer;
    std::optional<std::string> problem;
    try {
      signed_offer = AccessProof::SignOffer(&key_, session_id_, operations_, sdp);
    } catch (const AccessProofException& e) {
      problem = e.what();
    }
    auto router = router_.lock();
    if (problem) {
      // No offer goes out; the session runs into its negotiation deadline.
      if (router) router->NotProved(*problem);
      co_return;
    }
    if (router) router->Offered(signed_offer->Proof);
    co_await inner_->OfferAsync(std::move(signed_offer->Sdp));
  }

 private:
  std::weak_ptr<RelaySessions> router_;
  SessionKey key_;
  std::string session_id_;
  AllowedOperations operations_;
  std::shared_ptr<RelaySignaling> inner_;
};

RelaySessions::RelaySessions(ViewerSessionStarter starter,
                             std::vector<IceServer> default_ice_servers, RelaySend send,
                             std::shared_ptr<IRelayLog> log, std::optional<SessionKey> proof_key,
                             std::shared_ptr<support::IAuditTrail> audit,
                             std::shared_ptr<const host::IClock> clock)
    : starter_(std::move(starter)),
      default_ice_servers_(std::move(default_ice_servers)),
      send_(std::move(send)),
      log_(std::move(log)),
      proof_key_(std::move(proof_key)),
      audit_(std::move(audit)),
      clock_(std::move(clock)) {
  if (!starter_) throw ArgumentException("starter");
  if (!send_) throw ArgumentException("send");
  if (!log_) throw ArgumentException("log");
  if (!audit_) throw ArgumentException("audit");
  if (!clock_) throw ArgumentException("clock");
}

std::shared_ptr<IViewerSession> RelaySessions::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::vector<sessions::RtcIceServer> RelaySessions::ForSession(
    const std::vector<IceServer>& servers) {
  std::vector<sessions::RtcIceServer> out;
  out.reserve(servers.size());
  for (const IceServer& s : servers) {
    sessions::RtcIceServer r;
    r.Urls = s.Urls;
    if (s.Username) r.Username = *s.Username;
    if (s.Credential) r.Credential = std::string(s.Credential->View());
    out.push_back(std::move(r));
  }
  return out;
}

asio::awaitable<bool> RelaySessions::OnMessageAsync(const RelayInbound* message) {
  if (message == nullptr) throw ArgumentException("message");
  if (std::holds_alternative<RelayWelcome>(*message) ||
      std::holds_alternative<RelayDisconnect>(*message) ||
      std::holds_alternative<RelayUninstall>(*message)) {
    co_return false;
  }
  try {
    co_await RouteAsync(*message);
  } catch (const std::exception& e) {
    PassOnIfTheConnections(e);
    log_->MessageFault(TypeName(*message), FailureTypeName(e));
  }
  co_return true;
}

asio::awaitable<void> RelaySessions::RouteAsync(const RelayInbound& message) {
  if (const auto* request = std::get_if<RelayRequest>(&message)) {
    co_await StartAsync(*request);
  } else if (const auto* answer = std::get_if<RelayAnswer>(&message)) {
    if (auto session = Find(answer->SessionId, "answer")) {
      co_await AnswerAsync(std::move(session), answer->Sdp);
    }
  } else if (const auto* candidate = std::get_if<RelayCandidate>(&message)) {
    if (auto session = Find(candidate->SessionId, "candidate")) {
      session->OnCandidate(candidate->Candidate, candidate->Mid);
    }
  } else if (const auto* bye = std::get_if<RelayBye>(&message)) {
    if (auto session = Find(bye->SessionId, "bye")) {
      std::optional<std::string> detail;
      if (bye->Reason == RelayByeReason::ViewerLeft) detail = "the relay's bye";
      co_await session->EndAsync(RelayReasons::ForBye(bye->Reason), std::move(detail));
    }
  }
}

std::shared_ptr<IViewerSession> RelaySessions::Find(std::string_view session_id,
                                                    std::string_view label) {
  std::shared_ptr<IViewerSession> session = Current();
  if (session && session->SessionId() == session_id) return session;
  log_->LogDropped(label);
  return nullptr;
}

asio::awaitable<bool> RelaySessions::GiveWayAsync(std::shared_ptr<IViewerSession> running) {
  if (!proof_key_) co_return false;
  std::string session_id, viewer_id;
  {
    std::lock_guard lock(mutex_);
    if (proved_ || current_session_id_ != running->SessionId() ||
        clock_->MonotonicNow() - current_since_ < kProofGrace) {
      co_return false;
    }
    session_id = current_session_id_;
    viewer_id = current_viewer_id_;
  }
  Refused(session_id, viewer_id,
          "no answer proved it within " + std::to_string(kProofGrace.count()) +
              " s of the request, and another request came");
  std::optional<std::string> no_detail;
  co_await running->EndAsync(SessionEndReason::AccessKeyRefused, std::move(no_detail));
  co_return Current() == nullptr;
}

asio::awaitable<void> RelaySessions::StartAsync(const RelayRequest& request) {
  std::shared_ptr<IViewerSession> running = Current();
  if (running && !co_await GiveWayAsync(std::move(running))) {
    if (support::SessionAudit::Declined(audit_, request.SessionId, request.ViewerId,
                                        SessionDecline::Busy)) {
      log_->LogDeclinedBusy();
    }
    std::vector<uint8_t> busy =
        RelayOutbound::Declined(request.SessionId, RelayDeclineReason::Busy, std::nullopt);
    co_await send_(std::move(busy));
    co_return;
  }
  ViewerSessionRequest viewer_request;
  viewer_request.SessionId = request.SessionId;
  viewer_request.Operations = request.Operations;
  viewer_request.ViewerId = request.ViewerId;
  viewer_request.ViewerDisplayName = request.Name.value_or(request.ViewerId);
  viewer_request.ViewerAddress = request.Address;

  auto slot = std::make_shared<Slot>();
  slot->router = weak_from_this();
  std::weak_ptr<IRelayLog> weak_log = log_;
  auto relay_signaling =
      std::make_shared<RelaySignaling>(request.SessionId, send_, [weak_log](std::string_view line) {
        if (auto log = weak_log.lock()) log->LogSignalingFailed(line);
      });
  {
    std::lock_guard lock(mutex_);
    current_session_id_ = request.SessionId;
    current_viewer_id_ = request.ViewerId;
    current_since_ = clock_->MonotonicNow();
    offered_.reset();
    proved_.reset();
  }
  std::shared_ptr<ISessionSignaling> signaling = relay_signaling;
  if (proof_key_) {
    signaling =
        std::make_shared<ProvingSignaling>(weak_from_this(), *proof_key_, request, relay_signaling);
  }
  std::vector<sessions::RtcIceServer> ice =
      ForSession(request.IceServers ? *request.IceServers : default_ice_servers_);
  std::function<void()> ended = [slot] {
    if (auto router = slot->router.lock()) router->Ended(slot);
  };
  std::optional<std::string> fault;
  try {
    std::shared_ptr<IViewerSession> session =
        co_await starter_(std::move(viewer_request), std::move(ice), signaling, std::move(ended));
    if (session) Started(slot, std::move(session));
  } catch (const std::exception& e) {
    PassOnIfTheConnections(e);
    fault = FailureTypeName(e);
  }
  if (fault) {
    log_->LogSessionFault(*fault);
    co_await relay_signaling->AbandonAsync();
  }
}

void RelaySessions::Started(const std::shared_ptr<Slot>& slot,
                            std::shared_ptr<IViewerSession> session) {
  std::lock_guard lock(mutex_);
  slot->session = session;
  if (!slot->ended) current_ = std::move(session);
}

void RelaySessions::Ended(const std::shared_ptr<Slot>& slot) {
  std::lock_guard lock(mutex_);
  slot->ended = true;
  // The session runs its ended callback, so it is still alive here.
  if (current_ != nullptr && current_ == slot->session.lock()) current_.reset();
}

asio::awaitable<void> RelaySessions::AnswerAsync(std::shared_ptr<IViewerSession> session,
                                                 std::string sdp) {
  if (!proof_key_) {
    session->OnAnswer(sdp);
    co_return;
  }
  std::optional<OfferProof> proof;
  std::string viewer_id = "unknown";
  {
    std::lock_guard lock(mutex_);
    if (offered_ && offered_->SessionId == session->SessionId()) proof = offered_;
    if (current_session_id_ == session->SessionId()) viewer_id = current_viewer_id_;
  }
  AnswerCheck check;
  if (proof) {
    check = AccessProof::VerifyAnswer(&*proof_key_, &*proof, sdp);
  } else {
    check.Problem = "an answer came before the session's offer";
  }
  if (check.IsVerified()) {
    {
      // The session checks its viewer's DTLS certificate against this once DTLS is up.
      std::lock_guard lock(mutex_);
      if (current_session_id_ == session->SessionId()) {
        proved_ = AccessProof::Fingerprint(*check.Sdp);
      }
    }
    session->OnAnswer(*check.Sdp);
    co_return;
  }
  Refused(session->SessionId(), viewer_id, check.Problem.value_or(""));
  std::optional<std::string> no_detail;
  co_await session->EndAsync(SessionEndReason::AccessKeyRefused, std::move(no_detail));
}

void RelaySessions::Refused(const std::string& session_id, const std::string& viewer_id,
                            std::string_view problem) {
  if (support::SessionAudit::Declined(audit_, session_id, viewer_id,
                                      SessionDecline::AccessKeyRefused)) {
    log_->LogAccessKeyRefused(problem);
  }
}

bool RelaySessions::CertificatesProved(const std::string& session_id,
                                       const std::vector<std::string>& certificates) {
  std::optional<std::string> proved;
  std::string viewer_id = "unknown";
  {
    std::lock_guard lock(mutex_);
    if (current_session_id_ == session_id) {
      proved = proved_;
      viewer_id = current_viewer_id_;
    }
  }
  const std::optional<std::string> problem =
      proved ? AccessProof::CertificateProblem(*proved, certificates)
             : std::optional<std::string>("the connection came up without a verified answer");
  if (!problem) return true;
  Refused(session_id, viewer_id, *problem);
  return false;
}

bool RelaySessions::KeyProved(const std::string& session_id) {
  std::string viewer_id = "unknown";
  {
    std::lock_guard lock(mutex_);
    if (current_session_id_ == session_id) {
      if (proved_) return true;
      viewer_id = current_viewer_id_;
    }
  }
  Refused(session_id, viewer_id, "no answer proved it before the session's time ran out");
  return false;
}

void RelaySessions::Offered(const OfferProof& proof) {
  std::lock_guard lock(mutex_);
  if (proof.SessionId == current_session_id_) offered_ = proof;
}

void RelaySessions::NotProved(std::string_view problem) { log_->LogAccessKeyRefused(problem); }

asio::awaitable<void> RelaySessions::OnConnectionClosedAsync() {
  if (auto session = Current()) {
    std::optional<std::string> no_detail;
    co_await session->EndAsync(SessionEndReason::RelayDisconnected, std::move(no_detail));
  }
}

asio::awaitable<void> RelaySessions::EndAsync(SessionEndReason reason) {
  if (auto session = Current()) {
    std::optional<std::string> no_detail;
    co_await session->EndAsync(reason, std::move(no_detail));
  }
}

}  // namespace trd::daemon::remote
