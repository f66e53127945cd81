// The relay's session frames, one connection's worth: `RelaySessions` serves one viewer at a
// time. It starts a viewer session for a `request`, declines any other request as busy while
// one runs, routes `answer`, `candidate` and `bye` to the running session, ends it when the
// connection closes, and proves the access key on the way when one is kept: the offer is
// signed, and an answer that doesn't prove the key ends the session as refused. A running
// session that hasn't proved the key `kProofGrace` after its request doesn't keep the machine
// from a newer request: it is refused, and the newer request is served.
//
// Each session talks back through an `ISessionSignaling`: `RelaySignaling` writes its frames,
// and the router's proving signalling signs the offer first. `RelayReasons` maps the session's
// decline and end reasons to the relay's wire reasons, and the relay's bye reasons to end
// reasons.
//
// Frames are routed one at a time by the relay client's read loop; the router's lock guards
// only the running session, its ids and the offered proof.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/host/clock.h"
#include "daemon/remote/access_key.h"
#include "daemon/remote/access_proof.h"
#include "daemon/remote/relay_frames.h"
#include "daemon/remote/relay_log.h"
#include "daemon/remote/session_signaling.h"
#include "daemon/support/audit_trail.h"

namespace trd::daemon::remote {

using sessions::SessionEndReason;

class RelayReasons {
 public:
  static RelayDeclineReason ForDecline(SessionDecline decline);
  // None for the reasons the relay isn't told of.
  static std::optional<RelayEndReason> ForEnd(SessionEndReason reason);
  static SessionEndReason ForBye(RelayByeReason reason);
};

// Writes one frame to the relay connection; completes once it was sent. Fails with
// RelayConnectionException (or the cancellation of the connection's round).
using RelaySend = std::function<boost::asio::awaitable<void>(std::vector<uint8_t>)>;

// The frames of one session, written as the session asks. Once the session is finished
// (declined or ended) no further closing frame goes out.
class RelaySignaling final : public ISessionSignaling {
 public:
  using LineLog = std::function<void(std::string_view)>;

  // A session id the relay didn't give is an argument error "Not a session ID the relay
  // gave." naming "sessionId".
  RelaySignaling(std::string session_id, RelaySend send, LineLog line_log);

  // A failed ready or declined is SignalingSendFailed; the others write a line instead.
  boost::asio::awaitable<void> ReadyAsync() override;
  boost::asio::awaitable<void> DeclinedAsync(
      SessionDecline reason, std::optional<std::chrono::nanoseconds> retry_after) override;
  boost::asio::awaitable<void> OfferAsync(std::string sdp) override;
  boost::asio::awaitable<void> CandidateAsync(std::string candidate,
                                              std::optional<std::string> mid) override;
  boost::asio::awaitable<void> EndedAsync(SessionEndReason reason) override;
  // Without an access key nothing was proved: every certificate is admitted, every viewer proved.
  bool AdmitsCertificates(const std::vector<std::string>& certificates) override;
  bool KeyProved() override { return true; }
  // Finishes a session whose start failed: not answered yet -> declined NotReady; ready sent
  // -> ended AgentError; finished -> nothing. Its failures pass to the caller.
  boost::asio::awaitable<void> AbandonAsync();

  const std::string& SessionId() const { return session_id_; }

 private:
  enum : int32_t { kUnanswered = 0, kReady = 1, kFinished = 2 };
  boost::asio::awaitable<void> SendFromSession(const char* label, std::vector<uint8_t> frame);

  std::string session_id_;
  RelaySend send_;
  LineLog line_log_;
  std::atomic<int32_t> state_{kUnanswered};
};

class RelaySessions : public std::enable_shared_from_this<RelaySessions> {
 public:
  // How long a session that hasn't proved the access key holds the machine against a newer
  // request: ample for a viewer's answer, a third of the time a negotiation may take.
  static constexpr std::chrono::seconds kProofGrace{10};

  // Every argument but the proof key is required ("starter", "send", "log", "audit", "clock");
  // the clock times the proof's grace.
  RelaySessions(ViewerSessionStarter starter, std::vector<IceServer> default_ice_servers,
                RelaySend send, std::shared_ptr<IRelayLog> log, std::optional<SessionKey> proof_key,
                std::shared_ptr<support::IAuditTrail> audit,
                std::shared_ptr<const host::IClock> clock = host::SystemClock::Instance());

  std::shared_ptr<IViewerSession> Current() const;

  // Routes a session frame (request, answer, candidate, bye); false for any other kind. A
  // failure of the relay connection (or a cancellation) passes on; any other is logged.
  boost::asio::awaitable<bool> OnMessageAsync(const RelayInbound* message);
  // The connection is gone: the running session ends as RelayDisconnected.
  boost::asio::awaitable<void> OnConnectionClosedAsync();
  // Ends the running session with `reason`.
  boost::asio::awaitable<void> EndAsync(SessionEndReason reason);

  // Used by the proving signalling: the offer's proof was made; it couldn't be made; whether
  // the viewer's DTLS certificates are the one its verified answer proved (a refusal is audited
  // and logged as a refused proof is).
  void Offered(const OfferProof& proof);
  void NotProved(std::string_view problem);
  bool CertificatesProved(const std::string& session_id,
                          const std::vector<std::string>& certificates);
  // Whether the session's answer proved the key; a refusal (audited and logged) when not.
  bool KeyProved(const std::string& session_id);

  // The relay's ICE servers as the session takes them.
  static std::vector<sessions::RtcIceServer> ForSession(const std::vector<IceServer>& servers);

 private:
  struct Slot;
  class ProvingSignaling;

  boost::asio::awaitable<void> RouteAsync(const RelayInbound& message);
  boost::asio::awaitable<void> StartAsync(const RelayRequest& request);
  std::shared_ptr<IViewerSession> Find(std::string_view session_id, std::string_view label);
  // Ends `running` for a newer request when it hasn't proved the key within the grace; true
  // when the machine is free for the newer request.
  boost::asio::awaitable<bool> GiveWayAsync(std::shared_ptr<IViewerSession> running);
  boost::asio::awaitable<void> AnswerAsync(std::shared_ptr<IViewerSession> session,
                                           std::string sdp);
  // A session that didn't prove the key: audited as declined, and logged when the trail took it.
  void Refused(const std::string& session_id, const std::string& viewer_id,
               std::string_view problem);
  void Started(const std::shared_ptr<Slot>& slot, std::shared_ptr<IViewerSession> session);
  void Ended(const std::shared_ptr<Slot>& slot);

  ViewerSessionStarter starter_;
  std::vector<IceServer> default_ice_servers_;
  RelaySend send_;
  std::shared_ptr<IRelayLog> log_;
  std::optional<SessionKey> proof_key_;
  std::shared_ptr<support::IAuditTrail> audit_;
  std::shared_ptr<const host::IClock> clock_;

  mutable std::mutex mutex_;
  std::shared_ptr<IViewerSession> current_;
  std::string current_session_id_;
  std::string current_viewer_id_;
  host::IClock::Monotonic current_since_{};  // when the current request came
  std::optional<OfferProof> offered_;
  // The viewer's fingerprint (normal form) of the session's verified answer.
  std::optional<std::string> proved_;
};

}  // namespace trd::daemon::remote
