// One remote viewer's session, from the relay's request to its one end.
//
// `StartAsync` admits or declines the request; an admitted session owns the peer connection
// with its send-only H.264 track and the data channels "control", "input" and "clipboard",
// drives the offer, answer and candidates through the session's signaling, and once the video
// track opens registers with `ActiveSessions` and attaches the video, input and clipboard
// relays. It speaks the in-session protocol on the data channels and ends exactly once, telling
// the viewer (when the reason has a notice), the audit trail and the relay.
//
// Six loops run on the daemon's workers: connection events, track events, one per data channel
// and a 1 s tick. The engine's callbacks only post events to the wrappers' queues, which the
// loops read. A loop that ends the session starts the end and goes on: the close waits for the
// loops (at most 5 s), so a loop must never wait for its own session's end.
//
// Locks: the state lock (re-entrant: a refused registration ends the session on the thread
// that holds it while attaching) guards the negotiation, the registration, the attach state
// and the viewer's quality ceilings; the retarget lock comes before the control-send lock,
// which keeps messages on the control channel in order and "hello" first; the clipboard lock
// guards the pacer; the wrappers' references have a leaf lock of their own.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/cancellation.h"
#include "base/task.h"
#include "daemon/host/clock.h"
#include "daemon/host/logging/log_rate_limit.h"
#include "daemon/host/secure_attention.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/remote/session_admission.h"
#include "daemon/remote/session_signaling.h"
#include "daemon/sessions/bitrate_controller.h"
#include "daemon/sessions/clipboard_relay.h"
#include "daemon/sessions/ctrl_alt_del_sender.h"
#include "daemon/sessions/in_session_protocol.h"
#include "daemon/sessions/input_relay.h"
#include "daemon/sessions/rtc_data_channel.h"
#include "daemon/sessions/rtc_peer_connection.h"
#include "daemon/sessions/rtc_video_track.h"
#include "daemon/sessions/video_relay.h"
#include "daemon/sessions/viewer_certificates.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_status.h"
#include "daemon/support/audit_trail.h"
#include "daemon/support/session_audit.h"

namespace trd::daemon::sessions {

// Every log line of a session, as one text.
using SessionLineLog = std::function<void(const std::string& line)>;

// What the daemon gives every session: its singletons and settings.
struct ViewerSessionServices {
  boost::asio::any_io_executor executor;
  std::shared_ptr<supervision::HelperLink> link;
  std::shared_ptr<VideoRelay> video;
  std::shared_ptr<ClipboardRelay> clipboard;
  std::shared_ptr<InputRelay> input;
  std::shared_ptr<supervision::HelperStatus> status;
  std::shared_ptr<CtrlAltDelSender> ctrl_alt_del;
  std::shared_ptr<host::ISecureAttention> secure_attention;
  std::shared_ptr<remote::ActiveSessions> registry;
  std::shared_ptr<support::IAuditTrail> audit;
  std::shared_ptr<host::IClock> clock;
  BitrateTunings tunings;
  // The daemon's own four-part version, told to the viewer in "hello".
  std::string agent_version;
  SessionLineLog line_log;
  // One limit for every session's lines that a viewer can have written as often as it asks
  // for a session: the end of a session refused for the access key, one a minute.
  std::shared_ptr<host::logging::LogRateLimit> refusals;
  // Options of the peer connection (the interfaces ICE gathers on; the engine's log).
  RtcPeerOptions rtc;
  // Time limits of the close and the tick; the defaults are the daemon's.
  std::chrono::milliseconds tick = std::chrono::seconds(1);
  std::chrono::milliseconds flush_limit = std::chrono::seconds(1);
  std::chrono::milliseconds loops_limit = std::chrono::seconds(5);
};

class ViewerSession final : public remote::IViewerSession,
                            public IClipboardSender,
                            public IDesktopSwitchNotices,
                            public IControlSender,
                            public std::enable_shared_from_this<ViewerSession> {
 public:
  static constexpr uint32_t kStartBitrate = 4'000'000;
  static constexpr uint32_t kDefaultMaxBitrate = 8'000'000;
  static constexpr uint32_t kDefaultMaxFrameRate = 30;
  static constexpr int kSwitchSeconds = 30;

  // The session, or none when the request was declined or the connection couldn't be set up.
  // A missing signaling is an argument error ("signaling"); so are services without their
  // singletons.
  static boost::asio::awaitable<std::shared_ptr<ViewerSession>> StartAsync(
      remote::ViewerSessionRequest request, std::vector<RtcIceServer> ice_servers,
      std::shared_ptr<const ViewerSessionServices> services,
      std::shared_ptr<remote::ISessionSignaling> signaling, std::function<void()> ended);

  ~ViewerSession() override;

  const std::string& SessionId() const override { return session_id_; }
  void OnAnswer(const std::string& sdp) override;
  void OnCandidate(const std::string& candidate, const std::optional<std::string>& mid) override;
  boost::asio::awaitable<void> EndAsync(SessionEndReason reason,
                                        std::optional<std::string> detail) override;
  boost::asio::awaitable<void> DisposeAsync() override;

  bool TrySendClipboard(const std::string& text) override;
  void Switching(ConsoleOwnerKind to) override;
  bool SendControl(const std::string& message) override;

  // The operations the session holds (after admission's cut).
  AllowedOperations Operations() const;
  bool Ended() const { return ended_.load() != 0; }
  // Completes once the close and the ended callback are done.
  boost::asio::awaitable<void> WaitForEndAsync(base::CancellationToken cancel = {});

  // How many sessions of the process are alive: made and not yet freed.
  static int64_t Alive() { return alive_.load(); }

 private:
  struct Private {};

 public:
  ViewerSession(Private, remote::ViewerSessionRequest request,
                std::shared_ptr<const ViewerSessionServices> services,
                std::shared_ptr<remote::ISessionSignaling> signaling, std::function<void()> ended,
                remote::SessionNegotiation negotiation);

 private:
  using Monotonic = host::IClock::Monotonic;

  void Open(const std::vector<RtcIceServer>& ice_servers);
  void Log(const std::string& line) const;
  // `Log` for a line of a kind the viewer can repeat as fast as it likes: one of `kind` a
  // minute, the next one with the count of those not written.
  void LogLimited(uint64_t kind, const std::string& line);
  // Sets the ended flag and runs the close as a task of its own; false when it had ended.
  bool StartEnd(SessionEndReason reason, std::optional<std::string> detail);
  // The close, then the ended callback, then the signaling's "ended"; the one end of the
  // session.
  boost::asio::awaitable<void> FinishAsync(SessionEndReason reason,
                                           std::optional<std::string> detail);
  boost::asio::awaitable<void> CloseAsync(SessionEndReason reason,
                                          std::optional<std::string> detail);
  boost::asio::awaitable<void> FlushControlAsync();
  boost::asio::awaitable<void> WaitForLoopsAsync();

  boost::asio::awaitable<void> ConnectionLoop(std::shared_ptr<RtcPeerConnection> pc);
  boost::asio::awaitable<void> TrackLoop(std::shared_ptr<RtcVideoTrack> track);
  boost::asio::awaitable<void> ChannelLoop(InSessionChannel which,
                                           std::shared_ptr<RtcDataChannel> channel);
  boost::asio::awaitable<void> TickLoop();
  boost::asio::awaitable<void> SendCtrlAltDelAsync();

  void OnRtcp(const std::vector<uint8_t>& packet);
  // Ends the session for a connection that went Disconnected or Closed (ViewerLeft) or Failed
  // (ConnectionFailed), with the state as the detail; false for any other state.
  bool EndForConnectionState(RtcState state);
  // Whether the signalling admits the certificates the viewer presents in DTLS, one for each
  // of the connection's transports. Asked by the first of attach and hello (both come after
  // DTLS is up) and then at every tick of an attached session: a set that differs from the one
  // admitted (another transport, a certificate changed) is asked again. A refusal ends the
  // session as AccessKeyRefused, so neither attach nor hello happens, or nothing more goes out.
  bool CertificatesAdmitted();
  void Attach();
  void OnControl(const ViewerMessageRead& read);
  void OnInput(const RtcChannelMessage& message);
  void OnClipboard(const RtcChannelMessage& message);
  void OnQuality(const QualityRequest& request);
  void CtrlAltDelAnswered(const CtrlAltDelResult& result);
  void AnswerClipboard(int64_t id, ClipboardOutcome outcome);
  void SendHello();
  void SendTarget(VideoTarget target);
  template <class Computation>
  void Retarget(Computation&& computation);
  void SendWaitingClipboard();
  void SendClipboard(const std::shared_ptr<RtcDataChannel>& channel, std::string text);
  ViewerMessageRead Read(InSessionChannel which, const RtcChannelMessage& message);
  bool IsConnected();
  std::shared_ptr<RtcDataChannel> Channel(InSessionChannel which) const;
  std::shared_ptr<support::SessionAudit> Audit() const {
    return std::atomic_load_explicit(&session_audit_, std::memory_order_acquire);
  }

  const remote::ViewerSessionRequest request_;
  const std::string session_id_;
  const std::shared_ptr<const ViewerSessionServices> services_;
  const std::shared_ptr<remote::ISessionSignaling> signaling_;
  const std::function<void()> ended_callback_;

  base::CancellationSource cancel_;
  std::recursive_mutex state_mutex_;
  std::mutex control_mutex_;
  std::mutex retarget_mutex_;
  std::mutex clipboard_mutex_;
  mutable std::mutex rtc_mutex_;

  // Under the state lock.
  remote::SessionNegotiation negotiation_;
  std::optional<remote::ActiveSessions::Registration> registration_;
  bool attached_ = false;
  uint32_t viewer_max_bitrate_ = kDefaultMaxBitrate;
  uint32_t viewer_max_frame_rate_ = kDefaultMaxFrameRate;

  // Under the control-send lock.
  bool hello_sent_ = false;
  std::optional<VideoTarget> held_target_;

  host::logging::LogRateLimit refusals_;

  // Under the clipboard lock.
  ClipboardPacer pacer_;
  int64_t last_clipboard_id_ = 0;

  // Under the rtc lock; set once by Open.
  std::shared_ptr<RtcPeerConnection> pc_;
  std::shared_ptr<RtcVideoTrack> track_;
  std::array<std::shared_ptr<RtcDataChannel>, 3> channels_;
  std::vector<base::Task<>> loops_;

  std::array<std::atomic<int32_t>, 4> input_counts_{};
  ViewerMessageCounts dropped_;
  QualityLog quality_log_;
  ClipboardAssembly assembly_;  // the clipboard loop's alone
  std::shared_ptr<support::SessionAudit> session_audit_;
  std::mutex certificate_mutex_;
  ViewerCertificates certificates_;  // under the certificate lock
  std::atomic<int32_t> ended_{0};
  std::atomic<int32_t> ctrl_alt_del_busy_{0};
  base::CancellationSource closed_;  // cancelled once the close and the ended callback are done

  static std::atomic<int64_t> alive_;
};

// The starter the relay calls: each request becomes a session over the daemon's services.
remote::ViewerSessionStarter MakeViewerSessionStarter(
    std::shared_ptr<const ViewerSessionServices> services);

}  // namespace trd::daemon::sessions
