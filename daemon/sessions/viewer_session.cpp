#include "daemon/sessions/viewer_session.h"

#include <random>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_cancellation.h"
#include "base/periodic_timer.h"
#include "daemon/host/interop/failure.h"
#include "daemon/host/logging/log_event.h"
#include "daemon/sessions/rtc_ice_servers.h"
#include "ipc/utf.h"

namespace trd::daemon::sessions {

namespace {

namespace asio = boost::asio;
using host::interop::ArgumentException;
using host::interop::InvalidOperationException;
using remote::NegotiationState;

// The kinds of the lines a viewer can repeat at will.
constexpr uint64_t kAnswerRefused = 1;
constexpr uint64_t kCandidateRefused = 2;
// Every line of a session is the relay service's event 402; its end line is told apart by the
// reason.
constexpr int kEndLine = 402;

// Failures of a frame to the relay that the session lets pass: the connection is gone or
// going, and the router hears of that by itself.
bool IsSignalingGone(const std::exception& e) {
  return dynamic_cast<const InvalidOperationException*>(&e) != nullptr ||
         dynamic_cast<const remote::SignalingSendFailed*>(&e) != nullptr || base::IsCancellation(e);
}

uint32_t RandomSsrc() {
  static thread_local std::mt19937 random(std::random_device{}());
  return std::uniform_int_distribution<uint32_t>(1, 2'147'483'646)(random);
}

std::string Characters(std::string_view text) { return std::to_string(ipc::Utf16Length(text)); }

}  // namespace

ViewerSession::ViewerSession(Private, remote::ViewerSessionRequest request,
                             std::shared_ptr<const ViewerSessionServices> services,
                             std::shared_ptr<remote::ISessionSignaling> signaling,
                             std::function<void()> ended, remote::SessionNegotiation negotiation)
    : request_(std::move(request)),
      session_id_(request_.SessionId),
      services_(std::move(services)),
      signaling_(std::move(signaling)),
      ended_callback_(std::move(ended)),
      negotiation_(std::move(negotiation)),
      refusals_(host::logging::LogRateLimit::kRefusals, services_->clock),
      pacer_([clock = services_->clock] { return clock->MonotonicNow(); }),
      certificates_([this](const std::vector<std::string>& certificates) {
        return signaling_->AdmitsCertificates(certificates);
      }) {
  alive_.fetch_add(1);
}

ViewerSession::~ViewerSession() { alive_.fetch_sub(1); }

std::atomic<int64_t> ViewerSession::alive_{0};

boost::asio::awaitable<std::shared_ptr<ViewerSession>> ViewerSession::StartAsync(
    remote::ViewerSessionRequest request, std::vector<RtcIceServer> ice_servers,
    std::shared_ptr<const ViewerSessionServices> services,
    std::shared_ptr<remote::ISessionSignaling> signaling, std::function<void()> ended) {
  if (signaling == nullptr) throw ArgumentException("signaling");
  if (services == nullptr || services->link == nullptr || services->video == nullptr ||
      services->clipboard == nullptr || services->input == nullptr || services->status == nullptr ||
      services->ctrl_alt_del == nullptr || services->secure_attention == nullptr ||
      services->registry == nullptr || services->audit == nullptr || services->clock == nullptr ||
      services->refusals == nullptr) {
    throw ArgumentException("services");
  }
  const ViewerSessionServices& s = *services;
  auto log = [&s](const std::string& line) {
    if (s.line_log) s.line_log(line);
  };

  remote::SessionNegotiation negotiation(request.SessionId, request.Operations,
                                         s.clock->MonotonicNow());
  const remote::SessionReadiness readiness = remote::SessionReadiness::For(
      s.status->Current(), s.link->IsAttached(), s.registry, s.audit->IsRecording());
  const remote::AdmitDecision decision =
      negotiation.Admit(readiness, s.clock->UtcNow(), s.clock->MonotonicNow());
  if (decision.Declined) {
    if (support::SessionAudit::Declined(s.audit, request.SessionId, request.ViewerId,
                                        decision.Reason)) {
      log("The session request was declined: " + std::string(MemberName(decision.Reason)) + ".");
    }
    co_await signaling->DeclinedAsync(decision.Reason, decision.RetryAfter);
    co_return nullptr;
  }
  if (negotiation.ViewOnly()) {
    log("The session is view only: the helper's input can't reach the session (no "
        "Accessibility permission).");
  }

  auto session = std::make_shared<ViewerSession>(Private{}, std::move(request), services, signaling,
                                                 std::move(ended), std::move(negotiation));
  co_await signaling->ReadyAsync();

  std::optional<std::string> refused;
  std::exception_ptr other;
  try {
    session->Open(ice_servers);
  } catch (const RtcException& e) {
    refused = e.what();
  } catch (const RtcEngineUnavailable& e) {
    refused = e.what();
  } catch (...) {
    other = std::current_exception();
  }
  if (refused) {
    session->Log("The connection couldn't be set up: " + *refused);
    co_await session->EndAsync(SessionEndReason::ConnectionFailed, std::nullopt);
    co_return nullptr;
  }
  if (other) {
    // Whatever was made is closed before the failure goes on; the relay has its "ended".
    co_await session->EndAsync(SessionEndReason::ConnectionFailed, std::nullopt);
    std::rethrow_exception(other);
  }
  co_return session;
}

void ViewerSession::Log(const std::string& line) const {
  if (services_->line_log) services_->line_log(line);
}

void ViewerSession::LogLimited(uint64_t kind, const std::string& line) {
  if (const std::optional<uint64_t> held_back = refusals_.Take(kind)) {
    Log(line + host::logging::HeldBackText(*held_back));
  }
}

AllowedOperations ViewerSession::Operations() const {
  auto& self = const_cast<ViewerSession&>(*this);
  std::lock_guard lock(self.state_mutex_);
  return negotiation_.Operations();
}

std::shared_ptr<RtcDataChannel> ViewerSession::Channel(InSessionChannel which) const {
  std::lock_guard lock(rtc_mutex_);
  return channels_[static_cast<size_t>(which)];
}

bool ViewerSession::IsConnected() {
  std::lock_guard lock(state_mutex_);
  return negotiation_.State() == NegotiationState::Connected;
}

// --- Open and the loops ---------------------------------------------------------------------

void ViewerSession::Open(const std::vector<RtcIceServer>& ice_servers) {
  const RtcIceServerUrls urls = RtcIceServers::From(ice_servers);
  if (urls.LeftOut > 0) {
    Log("ICE server addresses the connection can't use, left out: " + std::to_string(urls.LeftOut) +
        ".");
  }
  auto pc = RtcPeerConnection::Create(urls.Urls, services_->rtc);
  {
    std::lock_guard lock(rtc_mutex_);
    pc_ = pc;
  }
  pc->ReportReceivedPackets();
  auto track = RtcVideoTrack::Add(*pc, RandomSsrc(), 96, "video", "tovan-remote-desktop",
                                  services_->tunings.ReadRemb());
  {
    std::lock_guard lock(rtc_mutex_);
    track_ = track;
  }
  for (InSessionChannel which :
       {InSessionChannel::Control, InSessionChannel::Input, InSessionChannel::Clipboard}) {
    auto channel = pc->CreateDataChannel(std::string(InSessionProtocol::Label(which)));
    std::lock_guard lock(rtc_mutex_);
    channels_[static_cast<size_t>(which)] = channel;
  }

  // Each loop holds the session until it ends.
  const auto self = shared_from_this();
  const auto& executor = services_->executor;
  std::vector<base::Task<>> loops;
  loops.push_back(base::StartTask(
      executor,
      [](std::shared_ptr<ViewerSession> s, std::shared_ptr<RtcPeerConnection> p)
          -> asio::awaitable<void> { co_await s->ConnectionLoop(std::move(p)); }(self, pc)));
  loops.push_back(base::StartTask(executor,
                                  [](std::shared_ptr<ViewerSession> s,
                                     std::shared_ptr<RtcVideoTrack> t) -> asio::awaitable<void> {
                                    co_await s->TrackLoop(std::move(t));
                                  }(self, track)));
  for (InSessionChannel which :
       {InSessionChannel::Control, InSessionChannel::Input, InSessionChannel::Clipboard}) {
    loops.push_back(base::StartTask(executor,
                                    [](std::shared_ptr<ViewerSession> s, InSessionChannel w,
                                       std::shared_ptr<RtcDataChannel> c) -> asio::awaitable<void> {
                                      co_await s->ChannelLoop(w, std::move(c));
                                    }(self, which, Channel(which))));
  }
  loops.push_back(
      base::StartTask(executor, [](std::shared_ptr<ViewerSession> s) -> asio::awaitable<void> {
        co_await s->TickLoop();
      }(self)));
  std::lock_guard lock(rtc_mutex_);
  loops_ = std::move(loops);
}

asio::awaitable<void> ViewerSession::ConnectionLoop(std::shared_ptr<RtcPeerConnection> pc) {
  while (std::optional<RtcPeerEvent> event = co_await pc->Events().ReadAsync()) {
    if (auto* offer = std::get_if<RtcLocalDescription>(&*event)) {
      if (offer->Type != "offer") continue;
      {
        std::lock_guard lock(state_mutex_);
        negotiation_.BeginNegotiation(services_->clock->MonotonicNow());
      }
      try {
        co_await signaling_->OfferAsync(offer->Sdp);
      } catch (const std::exception& e) {
        if (!IsSignalingGone(e)) throw;
      }
    } else if (auto* candidate = std::get_if<RtcLocalCandidate>(&*event)) {
      try {
        co_await signaling_->CandidateAsync(candidate->Candidate, candidate->Mid);
      } catch (const std::exception& e) {
        if (!IsSignalingGone(e)) throw;
      }
    } else if (auto* state = std::get_if<RtcStateChanged>(&*event)) {
      Log("Connection state: " + std::string(LogName(state->State)) + ".");
      EndForConnectionState(state->State);
    } else if (auto* rtcp = std::get_if<RtcRtcpReceived>(&*event)) {
      OnRtcp(rtcp->Packet);
    } else if (auto* remote_channel = std::get_if<RtcDataChannelReceived>(&*event)) {
      Log("The viewer opened a data channel of its own: closed unread.");
      if (remote_channel->Channel != nullptr) remote_channel->Channel->Dispose();
    }
  }
}

bool ViewerSession::EndForConnectionState(RtcState state) {
  const std::string detail = "the connection went " + std::string(LogName(state));
  if (state == RtcState::Disconnected || state == RtcState::Closed) {
    StartEnd(SessionEndReason::ViewerLeft, detail);
    return true;
  }
  if (state == RtcState::Failed) {
    StartEnd(SessionEndReason::ConnectionFailed, detail);
    return true;
  }
  return false;
}

void ViewerSession::OnRtcp(const std::vector<uint8_t>& packet) {
  std::shared_ptr<RtcVideoTrack> track;
  {
    std::lock_guard lock(rtc_mutex_);
    track = track_;
  }
  if (track == nullptr) return;
  for (const ReceiverReportBlock& block : RtcpReceiverReports::Parse(packet, track->Ssrc())) {
    const auto round_trip = RtcpReceiverReports::RoundTrip(block, services_->clock->UtcNow());
    Retarget([&] {
      return services_->video->OnReport(block.LossFraction, round_trip,
                                        services_->clock->MonotonicNow());
    });
  }
}

asio::awaitable<void> ViewerSession::TrackLoop(std::shared_ptr<RtcVideoTrack> track) {
  while (std::optional<RtcTrackEvent> event = co_await track->Events().ReadAsync()) {
    if (std::holds_alternative<RtcTrackOpened>(*event)) {
      Attach();
    } else if (std::holds_alternative<RtcKeyframeRequested>(*event)) {
      services_->video->OnKeyframeRequested();
    } else if (auto* remb = std::get_if<RtcBitrateEstimated>(&*event)) {
      Retarget([&] {
        return services_->video->OnRemb(remb->BitrateBps, services_->clock->MonotonicNow());
      });
    } else if (auto* error = std::get_if<RtcTrackError>(&*event)) {
      Log("The video track reported an error: " + error->Message);
    }
  }
}

asio::awaitable<void> ViewerSession::ChannelLoop(InSessionChannel which,
                                                 std::shared_ptr<RtcDataChannel> channel) {
  while (std::optional<RtcChannelEvent> event = co_await channel->Events().ReadAsync()) {
    if (std::holds_alternative<RtcChannelOpened>(*event)) {
      if (which == InSessionChannel::Control) SendHello();
    } else if (std::holds_alternative<RtcChannelClosed>(*event)) {
      // A connection that ended closes its channels too, and this loop may hear of it before the
      // connection's own loop: the connection's end is the reason then.
      std::shared_ptr<RtcPeerConnection> pc;
      {
        std::lock_guard lock(rtc_mutex_);
        pc = pc_;
      }
      const std::optional<RtcState> state = pc != nullptr ? pc->State() : std::nullopt;
      if (!state || !EndForConnectionState(*state)) {
        StartEnd(SessionEndReason::ViewerLeft,
                 "its " + std::string(InSessionProtocol::Label(which)) + " channel closed");
      }
    } else if (auto* message = std::get_if<RtcChannelMessage>(&*event)) {
      switch (which) {
        case InSessionChannel::Control:
          OnControl(Read(which, *message));
          break;
        case InSessionChannel::Input:
          OnInput(*message);
          break;
        case InSessionChannel::Clipboard:
          OnClipboard(*message);
          break;
      }
    }
  }
}

asio::awaitable<void> ViewerSession::TickLoop() {
  base::PeriodicTimer timer(services_->executor, services_->tick);
  const base::CancellationToken cancel = cancel_.Token();
  while (!cancel.IsCancellationRequested()) {
    try {
      co_await timer.WaitForNextTickAsync(cancel);
    } catch (const std::exception& e) {
      if (base::IsCancellation(e)) break;
      throw;
    }
    std::optional<SessionEndReason> timed_out;
    bool negotiating = false;
    {
      std::lock_guard lock(state_mutex_);
      negotiating = negotiation_.State() == NegotiationState::Negotiating;
      timed_out = negotiation_.Tick(services_->clock->MonotonicNow());
    }
    if (timed_out) {
      // A viewer offered the connection that never proved the access key is refused for the
      // key, and told so, rather than timed out.
      if (negotiating && !signaling_->KeyProved()) timed_out = SessionEndReason::AccessKeyRefused;
      StartEnd(*timed_out, std::nullopt);
      break;
    }
    // Every transport of an attached session is checked, also one that comes up later.
    bool attached = false;
    {
      std::lock_guard lock(state_mutex_);
      attached = attached_;
    }
    if (attached && !CertificatesAdmitted()) break;
    SendWaitingClipboard();
  }
}

// --- Reading the viewer's messages ------------------------------------------------------------

ViewerMessageRead ViewerSession::Read(InSessionChannel which, const RtcChannelMessage& message) {
  if (!message.IsText) {
    dropped_.Add(ViewerMessageDrop::Binary);
    return ViewerMessageRead::Drop(ViewerMessageDrop::Binary);
  }
  ViewerMessageRead read = ViewerMessages::Read(
      which,
      std::string_view(reinterpret_cast<const char*>(message.Data.data()), message.Data.size()));
  if (read.IsDrop()) dropped_.Add(read.Reason);
  return read;
}

void ViewerSession::OnControl(const ViewerMessageRead& read) {
  if (read.IsDrop()) return;
  const ViewerMessage& message = *read.Message;
  if (auto* quality = std::get_if<QualityRequest>(&message)) {
    OnQuality(*quality);
  } else if (std::holds_alternative<EndRequest>(message)) {
    StartEnd(SessionEndReason::ViewerLeft, "the viewer's end message");
  } else if (std::holds_alternative<CtrlAltDelRequest>(message)) {
    const AllowedOperations operations = Operations();
    if (!HasFlag(operations, AllowedOperations::Control) ||
        !HasFlag(operations, AllowedOperations::CtrlAltDel)) {
      dropped_.Add(ViewerMessageDrop::NotAllowed);
      SendControl(AgentMessages::CtrlAltDelResult("notAllowed"));
      return;
    }
    if (!IsConnected()) return;
    int32_t idle = 0;
    if (!ctrl_alt_del_busy_.compare_exchange_strong(idle, 1)) {
      CtrlAltDelAnswered(CtrlAltDelResult{CtrlAltDelOutcome::Busy});
      return;
    }
    base::StartTask(services_->executor,
                    [](std::shared_ptr<ViewerSession> s) -> asio::awaitable<void> {
                      co_await s->SendCtrlAltDelAsync();
                    }(shared_from_this()));
  }
}

asio::awaitable<void> ViewerSession::SendCtrlAltDelAsync() {
  std::optional<CtrlAltDelResult> result;
  try {
    if (!services_->input->Admits()) {
      result = CtrlAltDelResult{CtrlAltDelOutcome::NotNow};
    } else {
      // Made before the wait: g++ 12 destroys a capturing lambda twice when it is a temporary
      // of a co_await expression.
      std::function<bool()> try_send = [attention = services_->secure_attention] {
        return attention->TrySend();
      };
      result = co_await services_->ctrl_alt_del->SendAsync(std::move(try_send), cancel_.Token());
    }
  } catch (const std::exception&) {
    // The session closed under the request: nothing is answered.
  }
  ctrl_alt_del_busy_.store(0);
  if (result) CtrlAltDelAnswered(*result);
}

void ViewerSession::CtrlAltDelAnswered(const CtrlAltDelResult& result) {
  const auto audit = Audit();
  if (audit == nullptr || audit->CtrlAltDel(result.Outcome)) {
    Log("Ctrl+Alt+Del: " + LogText(result) + ".");
  }
  SendControl(AgentMessages::CtrlAltDelResult(result.Outcome));
}

void ViewerSession::OnInput(const RtcChannelMessage& message) {
  if (!IsConnected()) return;
  const ViewerMessageRead read = Read(InSessionChannel::Input, message);
  if (read.IsDrop()) return;
  const auto* input = std::get_if<ViewerInput>(&*read.Message);
  if (input == nullptr) return;
  if (!HasFlag(Operations(), AllowedOperations::Control)) {
    dropped_.Add(ViewerMessageDrop::NotAllowed);
    return;
  }
  for (const pb::ServiceToHelper& m : input->Messages) {
    InputOutcome outcome;
    try {
      outcome = services_->input->FromViewer(m);
    } catch (const ArgumentException&) {
      dropped_.Add(ViewerMessageDrop::Invalid);
      continue;
    }
    input_counts_[static_cast<size_t>(outcome)].fetch_add(1);
  }
}

void ViewerSession::OnClipboard(const RtcChannelMessage& message) {
  if (!IsConnected()) return;
  const ViewerMessageRead read = Read(InSessionChannel::Clipboard, message);
  if (read.IsDrop()) return;
  const auto* part = std::get_if<ClipboardPart>(&*read.Message);
  if (part == nullptr) return;
  const ClipboardAssembled assembled = assembly_.Accept(*part);
  if (assembled.Status != ClipboardAssemblyStatus::Complete &&
      assembled.Status != ClipboardAssemblyStatus::TooLarge) {
    return;
  }
  const AllowedOperations operations = Operations();
  if (!HasFlag(operations, AllowedOperations::Control) ||
      !HasFlag(operations, AllowedOperations::Clipboard)) {
    dropped_.Add(ViewerMessageDrop::NotAllowed);
    AnswerClipboard(assembled.Id, ClipboardOutcome::NotAllowed);
    return;
  }
  const auto audit = Audit();
  if (assembled.Status == ClipboardAssemblyStatus::Complete && assembled.Text) {
    const ClipboardOutcome outcome = services_->clipboard->FromViewer(*assembled.Text);
    if (audit == nullptr || audit->ClipboardFromViewer(*assembled.Text, outcome)) {
      Log("Clipboard from the viewer, " + Characters(*assembled.Text) +
          " characters: " + std::string(MemberName(outcome)) + ".");
    }
    AnswerClipboard(assembled.Id, outcome);
    return;
  }
  if (audit == nullptr || audit->ClipboardFromViewerTooLarge(assembled.ByteCount)) {
    Log("Clipboard from the viewer: over the limit at " + std::to_string(assembled.ByteCount) +
        " bytes, given up.");
  }
  AnswerClipboard(assembled.Id, ClipboardOutcome::TooLarge);
}

void ViewerSession::AnswerClipboard(int64_t id, ClipboardOutcome outcome) {
  const auto channel = Channel(InSessionChannel::Clipboard);
  if (channel == nullptr) return;
  try {
    channel->Send(AgentMessages::ClipboardResult(id, outcome));
  } catch (const RtcException&) {
  }
}

void ViewerSession::OnQuality(const QualityRequest& request) {
  const uint32_t max_bitrate = static_cast<uint32_t>(std::max(request.MaxBitrate, 0));
  const uint32_t max_frame_rate = static_cast<uint32_t>(std::max(request.MaxFrameRate, 0));
  bool attached = false;
  {
    std::lock_guard lock(state_mutex_);
    viewer_max_bitrate_ = max_bitrate;
    viewer_max_frame_rate_ = max_frame_rate;
    attached = attached_;
  }
  if (auto line = quality_log_.OnQuality(request)) Log(*line);
  if (attached) {
    Retarget([&] {
      return services_->video->OnQuality(max_bitrate, max_frame_rate,
                                         services_->clock->MonotonicNow());
    });
  }
}

// --- Attach ------------------------------------------------------------------------------------

bool ViewerSession::CertificatesAdmitted() {
  std::lock_guard lock(certificate_mutex_);
  if (certificates_.Refused()) return false;
  std::shared_ptr<RtcPeerConnection> pc;
  {
    std::lock_guard rtc(rtc_mutex_);
    pc = pc_;
  }
  // No connection, or one disposed meanwhile, has no certificate to admit; once one was
  // admitted, a disposed connection carries nothing more.
  std::vector<std::string> certificates;
  try {
    if (pc != nullptr) certificates = pc->RemoteCertificates();
  } catch (const RtcException&) {
    if (certificates_.Judged()) return true;
  }
  if (certificates_.Admits(certificates)) return true;
  StartEnd(SessionEndReason::AccessKeyRefused, std::nullopt);
  return false;
}

void ViewerSession::Attach() {
  if (Ended() || !CertificatesAdmitted()) return;
  VideoTarget first;
  {
    std::lock_guard lock(state_mutex_);
    if (attached_ || !negotiation_.OnConnected()) return;
    const AllowedOperations operations = negotiation_.Operations();
    auto audit = std::make_shared<support::SessionAudit>(services_->audit, request_.SessionId,
                                                         request_.ViewerId, operations);
    std::atomic_store_explicit(&session_audit_, audit, std::memory_order_release);

    const bool control = HasFlag(operations, AllowedOperations::Control);
    const bool clipboard = control && HasFlag(operations, AllowedOperations::Clipboard);
    std::weak_ptr<ViewerSession> weak = weak_from_this();
    remote::ActiveSessions::Registration registration = services_->registry->Register(
        request_.ViewerDisplayName, control ? AllowedOperations::Control : AllowedOperations::View,
        [weak](SessionEndReason reason) {
          if (auto session = weak.lock()) session->StartEnd(reason, std::nullopt);
        },
        clipboard, request_.ViewerAddress);
    if (Ended()) {
      registration.Dispose();
      return;
    }
    registration_ = std::move(registration);
    attached_ = true;

    auto handoff = std::make_shared<remote::AccountHandoff>(
        [audit](const std::string& account) { audit->Bound(account); });
    auto controller = std::make_shared<BitrateController>(
        kStartBitrate, viewer_max_bitrate_, viewer_max_frame_rate_, services_->tunings);
    first = controller->Target();
    std::shared_ptr<RtcVideoTrack> track;
    {
      std::lock_guard rtc(rtc_mutex_);
      track = track_;
    }
    const auto self = shared_from_this();
    services_->video->Attach(handoff, track, controller, self, self);
    if (control) services_->input->Attach(handoff);
    if (clipboard) services_->clipboard->Attach(handoff, self);
  }
  SendTarget(first);
  Log("The viewer is connected.");
}

// --- The control channel -------------------------------------------------------------------------

template <class Computation>
void ViewerSession::Retarget(Computation&& computation) {
  std::lock_guard lock(retarget_mutex_);
  if (std::optional<VideoTarget> target = computation()) SendTarget(*target);
}

void ViewerSession::SendTarget(VideoTarget target) {
  std::lock_guard lock(control_mutex_);
  held_target_ = target;
  const auto channel = Channel(InSessionChannel::Control);
  if (channel == nullptr || !hello_sent_) return;
  try {
    channel->Send(AgentMessages::VideoTarget(target.BitrateBps, target.FrameRate));
  } catch (const RtcException&) {
  }
}

void ViewerSession::SendHello() {
  if (Ended() || !CertificatesAdmitted()) return;
  const std::string hello = AgentMessages::Hello(
      Operations(), services_->secure_attention->CanSend(), services_->agent_version);
  std::lock_guard lock(control_mutex_);
  const auto channel = Channel(InSessionChannel::Control);
  if (channel == nullptr || hello_sent_) return;
  try {
    channel->Send(hello);
    hello_sent_ = true;
    if (held_target_) {
      channel->Send(AgentMessages::VideoTarget(held_target_->BitrateBps, held_target_->FrameRate));
    }
  } catch (const RtcException&) {
  }
}

bool ViewerSession::SendControl(const std::string& message) {
  std::lock_guard lock(control_mutex_);
  const auto channel = Channel(InSessionChannel::Control);
  if (channel == nullptr || !hello_sent_) return false;
  try {
    channel->Send(message);
    return true;
  } catch (const RtcException&) {
    return false;
  }
}

void ViewerSession::Switching(ConsoleOwnerKind to) {
  Log("The console is moving to another session (" + std::string(LogName(to)) +
      "): the viewer is told the video pauses.");
  SendControl(AgentMessages::DesktopSwitching(to, kSwitchSeconds));
}

// --- The clipboard to the viewer
// -------------------------------------------------------------------

bool ViewerSession::TrySendClipboard(const std::string& text) {
  const auto channel = Channel(InSessionChannel::Clipboard);
  if (channel == nullptr) return false;
  std::lock_guard lock(clipboard_mutex_);
  if (Ended()) return false;
  try {
    if (auto now = pacer_.Offer(text, channel->BufferedAmount())) SendClipboard(channel, *now);
    return true;
  } catch (const RtcException& e) {
    Log("The clipboard (" + Characters(text) +
        " characters) couldn't go to the viewer: " + e.what());
    return false;
  }
}

void ViewerSession::SendWaitingClipboard() {
  const auto channel = Channel(InSessionChannel::Clipboard);
  if (channel == nullptr) return;
  std::lock_guard lock(clipboard_mutex_);
  if (!pacer_.HasWaiting() || Ended()) return;
  try {
    if (services_->clipboard->MayReach(this)) {
      if (auto text = pacer_.Due(channel->BufferedAmount())) SendClipboard(channel, *text);
    } else {
      pacer_.Drop();
    }
  } catch (const RtcException&) {
  }
}

void ViewerSession::SendClipboard(const std::shared_ptr<RtcDataChannel>& channel,
                                  std::string text) {
  const int64_t id = ++last_clipboard_id_;
  for (const ClipboardPart& part : ClipboardParts::Split(id, text)) {
    channel->Send(AgentMessages::ClipboardText(part));
  }
  const auto audit = Audit();
  if (audit == nullptr || audit->ClipboardToViewer(text)) {
    Log("Clipboard to the viewer: " + Characters(text) + " characters.");
  }
}

// --- Answer and candidates from the relay
// ----------------------------------------------------------

void ViewerSession::OnAnswer(const std::string& sdp) {
  if (sdp.empty()) throw ArgumentException("sdp");
  std::shared_ptr<RtcPeerConnection> pc;
  {
    std::lock_guard lock(state_mutex_);
    if (negotiation_.State() != NegotiationState::Negotiating) {
      LogLimited(kAnswerRefused, "An answer was refused.");
      return;
    }
  }
  {
    std::lock_guard lock(rtc_mutex_);
    pc = pc_;
  }
  if (pc == nullptr) return;
  try {
    pc->SetRemoteDescription(sdp, "answer");
  } catch (const RtcException& e) {
    Log(std::string("The viewer's answer was refused by the library: ") + e.what());
  }
}

void ViewerSession::OnCandidate(const std::string& candidate,
                                const std::optional<std::string>& mid) {
  if (candidate.empty()) throw ArgumentException("candidate");
  {
    std::lock_guard lock(state_mutex_);
    if (!negotiation_.OnRemoteCandidate()) {
      LogLimited(kCandidateRefused, "A candidate was refused.");
      return;
    }
  }
  std::shared_ptr<RtcPeerConnection> pc;
  {
    std::lock_guard lock(rtc_mutex_);
    pc = pc_;
  }
  if (pc == nullptr) return;
  try {
    pc->AddRemoteCandidate(candidate, mid);
  } catch (const RtcException& e) {
    Log(std::string("The viewer's candidate was refused by the library: ") + e.what());
  }
}

// --- The end
// -------------------------------------------------------------------------------------------

bool ViewerSession::StartEnd(SessionEndReason reason, std::optional<std::string> detail) {
  if (ended_.exchange(1) != 0) return false;
  base::StartTask(services_->executor,
                  [](std::shared_ptr<ViewerSession> s, SessionEndReason r,
                     std::optional<std::string> d) -> asio::awaitable<void> {
                    co_await s->FinishAsync(r, std::move(d));
                  }(shared_from_this(), reason, std::move(detail)));
  return true;
}

asio::awaitable<void> ViewerSession::EndAsync(SessionEndReason reason,
                                              std::optional<std::string> detail) {
  // A session that is ending already (the viewer's connection closed, a deadline passed) holds
  // the machine until its close is done: the relay's bye that follows is answered only then,
  // so the next request the router reads finds the machine free.
  if (ended_.exchange(1) != 0) {
    co_await WaitForEndAsync();
    co_return;
  }
  co_await FinishAsync(reason, std::move(detail));
}

asio::awaitable<void> ViewerSession::FinishAsync(SessionEndReason reason,
                                                 std::optional<std::string> detail) {
  try {
    co_await CloseAsync(reason, std::move(detail));
  } catch (const std::exception&) {
    // The close goes as far as it can; the ended callback runs whatever happened.
  }
  // The router's slot is freed before the relay hears "ended": a viewer told of the end may ask
  // again at once and must not find the machine busy with the session it was told has ended.
  if (ended_callback_) ended_callback_();
  try {
    co_await signaling_->EndedAsync(reason);
  } catch (const std::exception&) {
    // A connection that is gone or going has nobody to tell; the router hears of it itself.
  }
  closed_.Cancel();
}

asio::awaitable<void> ViewerSession::WaitForEndAsync(base::CancellationToken cancel) {
  auto either = base::CancellationSource::CreateLinked({closed_.Token(), cancel});
  co_await base::WaitAsync(either.Token());
  if (!closed_.IsCancellationRequested()) cancel.ThrowIfCancellationRequested();
}

asio::awaitable<void> ViewerSession::DisposeAsync() {
  co_await EndAsync(SessionEndReason::Removed, std::nullopt);
  co_await WaitForEndAsync();
}

asio::awaitable<void> ViewerSession::CloseAsync(SessionEndReason reason,
                                                std::optional<std::string> detail) {
  {
    std::lock_guard lock(state_mutex_);
    negotiation_.End(reason);
  }
  const std::string name(MemberName(reason));
  const std::string end_line = detail ? "The session ended: " + name + " (" + *detail + ")."
                                      : "The session ended: " + name + ".";
  if (reason == SessionEndReason::AccessKeyRefused) {
    // A viewer without the key is refused as often as it asks.
    using host::logging::LogRateLimit;
    if (const std::optional<uint64_t> held_back = services_->refusals->Take(
            LogRateLimit::Kind(kEndLine, static_cast<uint64_t>(reason)))) {
      Log(end_line + host::logging::HeldBackText(*held_back));
    }
  } else {
    Log(end_line);
  }
  if (const auto audit = Audit()) audit->Ended(reason);

  const auto count = [&](InputOutcome o) { return input_counts_[size_t(o)].load(); };
  if (std::any_of(input_counts_.begin(), input_counts_.end(),
                  [](const auto& c) { return c.load() > 0; })) {
    Log("The viewer's input: " + std::to_string(count(InputOutcome::Sent)) + " sent, " +
        std::to_string(count(InputOutcome::Held)) + " held back, " +
        std::to_string(count(InputOutcome::NotDelivered)) + " not delivered.");
  }
  if (dropped_.Any()) Log("Messages from the viewer dropped: " + dropped_.ToString() + ".");
  if (auto line = quality_log_.Rest()) Log(*line);
  {
    std::lock_guard lock(clipboard_mutex_);
    if (pacer_.Replaced() > 0) {
      Log("Clipboard texts replaced by a newer one before they went to the viewer: " +
          std::to_string(pacer_.Replaced()) + ".");
    }
    if (pacer_.Dropped() > 0) {
      Log("Clipboard texts dropped while they waited, as the console no longer allowed them: " +
          std::to_string(pacer_.Dropped()) + ".");
    }
  }

  if (const auto notice = SessionEndNotices::ForViewer(reason)) {
    bool blocked = false;
    std::chrono::nanoseconds left{};
    if (*notice == SessionEndNotice::LocalStop) {
      if (const auto until = services_->registry->StopBlockedUntil()) {
        left = *until - services_->clock->UtcNow();
        blocked = left.count() > 0;
      }
    }
    if (SendControl(AgentMessages::SessionEnded(*notice, blocked, blocked ? left : left.zero()))) {
      co_await FlushControlAsync();
    }
  }

  cancel_.Cancel();
  {
    std::lock_guard lock(state_mutex_);
    if (attached_) {
      attached_ = false;
      services_->video->Detach();
      services_->input->Detach();
    }
    services_->clipboard->Detach(this);
    if (registration_) {
      registration_->Dispose();
      registration_.reset();
    }
  }

  std::shared_ptr<RtcPeerConnection> pc;
  std::shared_ptr<RtcVideoTrack> track;
  std::array<std::shared_ptr<RtcDataChannel>, 3> channels;
  {
    std::lock_guard lock(rtc_mutex_);
    pc = pc_;
    track = track_;
    channels = channels_;
  }
  for (const auto& channel : channels) {
    if (channel != nullptr) channel->Dispose();
  }
  if (track != nullptr) track->Dispose();
  if (pc != nullptr) pc->Dispose();

  co_await WaitForLoopsAsync();
}

asio::awaitable<void> ViewerSession::FlushControlAsync() {
  const auto deadline = std::chrono::steady_clock::now() + services_->flush_limit;
  const auto channel = Channel(InSessionChannel::Control);
  if (channel == nullptr) co_return;
  // A message handed to the engine is still the engine's until the viewer has it: the
  // connection's end would drop it. The channel's close is taken by the viewer only after
  // every message before it, so the connection ends once the close has gone both ways (or at
  // the limit).
  while (true) {
    uint64_t buffered = 0;
    try {
      buffered = channel->BufferedAmount();
    } catch (const RtcException&) {
      co_return;
    }
    if (buffered == 0 || std::chrono::steady_clock::now() >= deadline) break;
    co_await base::Delay(std::chrono::milliseconds(10));
  }
  channel->Close();
  while (!channel->IsClosed() && std::chrono::steady_clock::now() < deadline) {
    co_await base::Delay(std::chrono::milliseconds(10));
  }
}

asio::awaitable<void> ViewerSession::WaitForLoopsAsync() {
  std::vector<base::Task<>> loops;
  {
    std::lock_guard lock(rtc_mutex_);
    loops = loops_;
  }
  base::CancellationSource limit(services_->loops_limit);
  for (const base::Task<>& loop : loops) {
    auto [ec] = co_await loop.WaitAsync(limit.Token(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Log("The session's loops didn't stop in time.");
      break;
    }
  }
}

remote::ViewerSessionStarter MakeViewerSessionStarter(
    std::shared_ptr<const ViewerSessionServices> services) {
  return [services](remote::ViewerSessionRequest request, std::vector<RtcIceServer> ice_servers,
                    std::shared_ptr<remote::ISessionSignaling> signaling,
                    std::function<void()> ended) {
    return [](remote::ViewerSessionRequest r, std::vector<RtcIceServer> ice,
              std::shared_ptr<const ViewerSessionServices> s,
              std::shared_ptr<remote::ISessionSignaling> signal,
              std::function<void()> e) -> asio::awaitable<std::shared_ptr<remote::IViewerSession>> {
      co_return co_await ViewerSession::StartAsync(std::move(r), std::move(ice), std::move(s),
                                                   std::move(signal), std::move(e));
    }(std::move(request), std::move(ice_servers), services, std::move(signaling), std::move(ended));
  };
}

}  // namespace trd::daemon::sessions
