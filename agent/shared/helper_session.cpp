#include "agent/shared/helper_session.h"

#include "agent/shared/frame_reader.h"

#include <thread>
#include <vector>

#include <fmt/format.h>

#include "agent/shared/proto_codec.h"
#include "base/serial_queue.h"
#include "ipc/shared_limits.h"

namespace trd::agent::shared {

namespace {
constexpr std::string_view kCategory = "Ipc";
}

void SessionRouter::route(const DaemonMessage& message) const {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, DaemonMessage::StartVideo>) {
          video_->start(m.settings);
        } else if constexpr (std::is_same_v<T, DaemonMessage::EncoderSettingsChange>) {
          video_->apply(m.settings);
        } else if constexpr (std::is_same_v<T, DaemonMessage::RequestGrants>) {
          grants_->request(m.grant);
        } else if constexpr (std::is_same_v<T, DaemonMessage::Input>) {
          input_->receive(m.event, m.desktopSequence);
        } else if constexpr (std::is_same_v<T, DaemonMessage::StopVideo>) {
          video_->stop();
          input_->videoStopped();
        } else {
          video_->requestKeyframe();
        }
      },
      message.value);
}

HelperSession::HelperSession(std::shared_ptr<UnixSocket> socket,
                             std::shared_ptr<HelperOutbox> outbox,
                             std::shared_ptr<HelperHealthState> health,
                             std::shared_ptr<DeadlineScheduler> scheduler, HelperLog& log)
    : socket_(std::move(socket)),
      outbox_(std::move(outbox)),
      health_(std::move(health)),
      scheduler_(std::move(scheduler)),
      log_(log) {}

std::shared_ptr<HelperSession> HelperSession::Make(std::shared_ptr<UnixSocket> socket,
                                                   std::shared_ptr<HelperOutbox> outbox,
                                                   std::shared_ptr<HelperHealthState> health,
                                                   std::shared_ptr<DeadlineScheduler> scheduler,
                                                   HelperLog& log) {
  return std::shared_ptr<HelperSession>(new HelperSession(
      std::move(socket), std::move(outbox), std::move(health), std::move(scheduler), log));
}

HandshakeOutcome HelperSession::handshake(bool quiet) {
  {
    std::lock_guard g(lock_);
    quietHandshake_ = quiet;
  }
  const HandshakeOutcome outcome = boundedAnswer();
  if (outcome.isAccepted()) {
    log_.information(kCategory, fmt::format("Handshake accepted, protocol version {}.",
                                            ipc::IpcLimits::protocolVersion));
  } else if (!quiet) {
    log_.log(*outcome.ended == SessionEnd::refused ? HelperLogLevel::information
                                                   : HelperLogLevel::warning,
             kCategory, fmt::format("Handshake ended: {}.", Name(*outcome.ended)));
  }
  return outcome;
}

HandshakeOutcome HelperSession::boundedAnswer() {
  std::weak_ptr<HelperSession> weak = weak_from_this();
  scheduler_->schedule(adding(scheduler_->now(), ipc::IpcLimits::handshakeTimeout), [weak] {
    if (auto self = weak.lock()) self->handshakeDeadlinePassed();
  });
  const bool sent = sendHello();
  const HandshakeOutcome outcome = answer(sent);
  std::lock_guard g(lock_);
  answered_ = true;
  if (handshakeTimedOut_) return HandshakeOutcome::end(SessionEnd::disconnected);
  return outcome;
}

bool HelperSession::sendHello() {
  bool quiet;
  {
    std::lock_guard g(lock_);
    quiet = quietHandshake_;
  }
  std::string error;
  try {
    socket_->write(
        ipc::MessageFraming::frame(ProtoCodec::hello(), ipc::IpcLimits::firstMessageMaxBytes));
    return true;
  } catch (const ipc::FramingViolation& v) {
    error = v.description();
  } catch (const SocketFailure& f) {
    error = f.description();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!quiet) log_.warning(kCategory, fmt::format("Hello not sent: {}.", error));
  return false;
}

HandshakeOutcome HelperSession::answer(bool helloSent) {
  std::vector<uint8_t> buffer(readBufferBytes);
  FrameRead read =
      ReadFrame(*socket_, lock_, decoder_, buffer, ipc::IpcLimits::serviceToHelperMaxBytes);
  if (const auto end = AnswerEnd(read)) return HandshakeOutcome::end(*end);
  if (!helloSent) return HandshakeOutcome::end(SessionEnd::disconnected);
  std::optional<InboundMessage> inbound;
  try {
    inbound = ProtoCodec::decode(read.body);
  } catch (const CodecViolation&) {
    return HandshakeOutcome::end(SessionEnd::protocolViolation);
  }
  const auto* welcome = std::get_if<InboundMessage::Welcome>(&inbound->value);
  if (!welcome) return HandshakeOutcome::end(SessionEnd::protocolViolation);
  if (welcome->protocolVersion != ipc::IpcLimits::protocolVersion) {
    return HandshakeOutcome::end(SessionEnd::versionMismatch);
  }
  return HandshakeOutcome::accepted();
}

void HelperSession::handshakeDeadlinePassed() {
  bool quiet;
  {
    std::lock_guard g(lock_);
    if (answered_) return;
    handshakeTimedOut_ = true;
    quiet = quietHandshake_;
  }
  if (!quiet) {
    log_.warning(kCategory, fmt::format("No answer to Hello within {}.",
                                        LogLines::seconds(ipc::IpcLimits::handshakeTimeout)));
  }
  socket_->shutdown();
}

void HelperSession::start(std::function<void(const DaemonMessage&)> onMessage,
                          std::function<void(SessionEnd)> onEnd) {
  {
    std::lock_guard g(lock_);
    if (started_) return;
    started_ = true;
  }
  std::weak_ptr<HelperSession> weak = weak_from_this();
  // A later session replaces this observer, since the name is the key.
  health_->observe(heartbeatObserver, [weak](const std::vector<HelperFault>&) {
    if (auto self = weak.lock()) self->scheduleBeat(std::nullopt, std::nullopt);
  });
  scheduleBeat(std::nullopt, std::nullopt);

  auto self = shared_from_this();
  std::thread([self] {
    base::SetCurrentThreadName("HSession.writer");
    self->writeLoop();
  }).detach();
  std::thread([self, onMessage = std::move(onMessage), onEnd = std::move(onEnd)]() mutable {
    base::SetCurrentThreadName("HSession.reader");
    self->readLoop(std::move(onMessage), std::move(onEnd));
  }).detach();
}

void HelperSession::scheduleBeat(std::optional<UptimeInstant> at,
                                 std::optional<int64_t> generation) {
  std::weak_ptr<HelperSession> weak = weak_from_this();
  scheduler_->schedule(at.value_or(scheduler_->now()), [weak, generation] {
    if (auto self = weak.lock()) self->beat(generation);
  });
}

void HelperSession::beat(std::optional<int64_t> generation) {
  int64_t current;
  {
    std::lock_guard g(lock_);
    if (end_) return;
    if (generation && *generation != heartbeat_) return;  // a newer beat has taken over
    current = ++heartbeat_;
  }
  outbox_->post(HelperMessage::health(health_->faults()));  // a refusal waits for the next beat
  scheduleBeat(adding(scheduler_->now(), ipc::IpcLimits::helperHealthInterval), current);
}

void HelperSession::writeLoop() {
  while (std::optional<HelperMessage> message = outbox_->next()) {
    std::vector<uint8_t> frame;
    try {
      frame = ipc::MessageFraming::frame(ProtoCodec::encode(*message),
                                         ipc::IpcLimits::helperToServiceMaxBytes);
    } catch (const ipc::FramingViolation& v) {
      log_.error(kCategory, fmt::format("Message not sent: {}.", v.description()));
      continue;
    } catch (const std::exception& e) {
      log_.error(kCategory, fmt::format("Message not sent: {}.", e.what()));
      continue;
    }
    try {
      socket_->write(frame);
    } catch (const SocketFailure& f) {
      log_.warning(kCategory, fmt::format("Write failed: {}.", f.description()));
      outbox_->close();
      std::weak_ptr<HelperSession> weak = weak_from_this();
      scheduler_->schedule(adding(scheduler_->now(), writeFailureGrace), [weak] {
        if (auto self = weak.lock()) self->end(SessionEnd::disconnected);
      });
      break;
    }
  }
  {
    std::lock_guard g(writerLock_);
    writerDone_ = true;
  }
  writerCondition_.notify_all();
}

void HelperSession::readLoop(std::function<void(const DaemonMessage&)> onMessage,
                             std::function<void(SessionEnd)> onEnd) {
  end(readUntilEnd(onMessage));
  {
    std::unique_lock g(writerLock_);
    writerCondition_.wait(g, [&] { return writerDone_; });
  }
  SessionEnd how;
  {
    std::lock_guard g(lock_);
    how = end_.value_or(SessionEnd::disconnected);
  }
  log_.log(how == SessionEnd::closed ? HelperLogLevel::information : HelperLogLevel::warning,
           kCategory, fmt::format("Session ended: {}.", Name(how)));
  if (onEnd) onEnd(how);
}

SessionEnd HelperSession::readUntilEnd(const std::function<void(const DaemonMessage&)>& onMessage) {
  std::vector<uint8_t> buffer(readBufferBytes);
  auto violation = [&](const std::string& what) {
    log_.warning(kCategory, fmt::format("Protocol violation: {}.", what));
    return SessionEnd::protocolViolation;
  };
  for (;;) {
    FrameRead read =
        ReadFrame(*socket_, lock_, decoder_, buffer, ipc::IpcLimits::serviceToHelperMaxBytes);
    switch (read.kind) {
      case FrameRead::Kind::violation:
        return violation(read.violation->description());
      case FrameRead::Kind::readFailed:
        log_.warning(kCategory, fmt::format("Read failed: {}.", read.failure->description()));
        return SessionEnd::disconnected;
      case FrameRead::Kind::endOfStream:
        return SessionEnd::closed;
      case FrameRead::Kind::frame:
        break;
    }
    std::optional<InboundMessage> inbound;
    try {
      inbound = ProtoCodec::decode(read.body);
    } catch (const CodecViolation& v) {
      return violation(v.description());
    }
    if (const auto* message = std::get_if<DaemonMessage>(&inbound->value)) {
      if (onMessage) onMessage(*message);
      continue;
    }
    log_.warning(kCategory, "Protocol violation: Welcome again.");
    return SessionEnd::protocolViolation;
  }
}

void HelperSession::end(SessionEnd how) {
  {
    std::lock_guard g(lock_);
    if (end_) return;  // the first end wins
    end_ = how;
  }
  outbox_->close();
  socket_->shutdown();
}

void HelperSession::close() { end(SessionEnd::closed); }

HelperConnection::Opened HelperConnection::open(const MakeSession& makeSession,
                                                ConnectRetries* retries, HelperLog& log) {
  return open(
      [] { return UnixSocket::connect(UnixSocket::helperPath, ipc::IpcLimits::handshakeTimeout); },
      serverUserID, makeSession, retries, log);
}

HelperConnection::Opened HelperConnection::open(const Connect& connect, uint32_t expectedUserID,
                                                const MakeSession& makeSession,
                                                ConnectRetries* retries, HelperLog& log) {
  const bool quiet = retries && retries->failures() > 0;
  auto failed = [&] {
    if (!retries) return;
    std::lock_guard g(retries->lock_);
    ++retries->failures_;
  };
  std::shared_ptr<UnixSocket> socket;
  try {
    socket = connect();
  } catch (const SocketFailure& f) {
    if (!quiet) log.warning(kCategory, fmt::format("Connect failed: {}.", f.description()));
    failed();
    return Opened{nullptr, f.connectEnd()};
  }
  try {
    ServerPeerCheck::check(*socket, expectedUserID);
  } catch (const PeerCheckFailure& f) {
    if (!quiet) log.warning(kCategory, fmt::format("Server refused: {}.", f.description()));
    failed();
    return Opened{nullptr, f.sessionEnd()};
  }
  if (!quiet) log.information(kCategory, "Connected.");
  std::shared_ptr<HelperSession> session = makeSession(std::move(socket));
  const HandshakeOutcome outcome = session->handshake(quiet);
  if (outcome.isAccepted()) {
    if (retries) {
      int64_t before;
      {
        std::lock_guard g(retries->lock_);
        before = retries->failures_;
        retries->failures_ = 0;
      }
      if (before >= 1) {
        log.information(
            kCategory,
            fmt::format("Connected after {} failed attempts, logged from the first only.", before));
      }
    }
    return Opened{std::move(session), std::nullopt};
  }
  failed();
  return Opened{nullptr, outcome.ended};
}

void HelperConnection::run(const std::shared_ptr<HelperSession>& session,
                           std::shared_ptr<VideoControlling> video,
                           std::shared_ptr<InputReceiving> input,
                           std::shared_ptr<InputInjecting> injector,
                           std::function<void(SessionEnd)> finish) {
  SessionRouter router(video, input, std::make_shared<NoGrantsRequests>());
  session->start([router](const DaemonMessage& m) { router.route(m); },
                 [video, injector, finish = std::move(finish)](SessionEnd end) {
                   injector->releaseAll();
                   video->stop();
                   if (finish) finish(end);
                 });
}

}  // namespace trd::agent::shared
