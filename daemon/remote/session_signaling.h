// How a viewer session and the relay's session router talk.
//
// The router starts a session for each request through the `ViewerSessionStarter` and hands it
// an `ISessionSignaling` for the session's frames to the relay (ready, declined, offer,
// candidate, ended). It routes the relay's answer, candidates and bye back to the running
// session through `IViewerSession`, and forgets the session when its ended callback runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/remote/session_admission.h"
#include "daemon/sessions/rtc_ice_servers.h"
#include "daemon/sessions/session_operations.h"

namespace trd::daemon::remote {

// A frame of the session couldn't reach the relay: its connection failed or is gone. The session
// ignores this failure for its offer, candidates and ended frame, as it does a cancellation and
// the invalid-operation error (host::interop::InvalidOperationException) of a connection that
// is already closed; the router sees it for ready and declined.
class SignalingSendFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The session's side of its relay frames. Each operation completes once the frame was written
// (or found nothing to write).
class ISessionSignaling {
 public:
  virtual ~ISessionSignaling() = default;
  // The request was admitted: "ready".
  virtual boost::asio::awaitable<void> ReadyAsync() = 0;
  // The request was declined; `retry_after` only with a time the viewer may try again after.
  virtual boost::asio::awaitable<void> DeclinedAsync(
      SessionDecline reason, std::optional<std::chrono::nanoseconds> retry_after) = 0;
  // The local offer (the router signs it when an access key is kept).
  virtual boost::asio::awaitable<void> OfferAsync(std::string sdp) = 0;
  // One local candidate; `mid` is the media id the engine gave, if any.
  virtual boost::asio::awaitable<void> CandidateAsync(std::string candidate,
                                                      std::optional<std::string> mid) = 0;
  // The session ended (the router writes "ended" when the reason maps to a wire reason).
  virtual boost::asio::awaitable<void> EndedAsync(SessionEndReason reason) = 0;
  // The connection's DTLS is up with these certificates of the viewer (PEM, one for each
  // transport). False: they aren't the one the viewer's answer proved (or can't be read), the
  // refusal is told, and the session must end as AccessKeyRefused before it attaches.
  virtual bool AdmitsCertificates(const std::vector<std::string>& certificates) = 0;
  // The session's time ran out while it negotiated the connection. False: the viewer hadn't
  // proved the access key the machine keeps by then; the refusal is told, and the session ends
  // as AccessKeyRefused rather than TimedOut. True when no key is kept.
  virtual bool KeyProved() = 0;
};

// A running viewer session as the router sees it.
class IViewerSession {
 public:
  virtual ~IViewerSession() = default;
  // The relay's session id, compared with each answer, candidate and bye.
  virtual const std::string& SessionId() const = 0;
  // The relay's answer (required, "sdp"); taken only while the connection is being negotiated.
  virtual void OnAnswer(const std::string& sdp) = 0;
  // One remote candidate (required, "candidate"); `mid` may be absent.
  virtual void OnCandidate(const std::string& candidate, const std::optional<std::string>& mid) = 0;
  // Ends the session once, with the first reason given; completes when the close and the ended
  // callback are done, for every call (a call after the first waits for the close the first
  // began, so that whoever asked for the end finds the machine free once it completes).
  virtual boost::asio::awaitable<void> EndAsync(SessionEndReason reason,
                                                std::optional<std::string> detail) = 0;
  // Ends the session with Removed if it still runs and waits for that: the owner's way to end
  // it for good.
  virtual boost::asio::awaitable<void> DisposeAsync() = 0;
};

// Starts a viewer session for a request: the request, the ICE servers (the request's, or the
// relay's default when it names none), the session's signaling and the callback that runs once
// the session has ended (it frees the router's slot). Completes with the running session, or
// none when the request was declined or the connection couldn't be set up; in both cases the
// relay has been told (declined, or ended). Any other failure passes to the caller, whose
// signaling then abandons the request.
using ViewerSessionStarter = std::function<boost::asio::awaitable<std::shared_ptr<IViewerSession>>(
    ViewerSessionRequest request, std::vector<sessions::RtcIceServer> ice_servers,
    std::shared_ptr<ISessionSignaling> signaling, std::function<void()> ended)>;

}  // namespace trd::daemon::remote
