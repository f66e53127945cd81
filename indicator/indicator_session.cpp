#include "indicator/indicator_session.h"

#include <fmt/format.h>

#include <cerrno>
#include <variant>

#include "agent/shared/frame_reader.h"
#include "agent/shared/helper_log.h"
#include "ipc/shared_limits.h"

namespace trd::indicator {

namespace {

using agent::shared::AnswerEnd;
using agent::shared::CodecViolation;
using agent::shared::FrameRead;
using agent::shared::IndicatorClipboardText;
using trd::ipc::FramingViolation;
namespace IndicatorCodec = agent::shared::IndicatorCodec;
using agent::shared::IndicatorIgnored;
using agent::shared::IndicatorInbound;
using agent::shared::IndicatorWelcome;
using agent::shared::PeerCheckFailure;
using agent::shared::SocketFailure;
using agent::shared::UnixSocket;
using trd::ipc::IndicatorLimits;
using trd::ipc::IpcLimits;

}  // namespace

std::shared_ptr<IndicatorSession> IndicatorSession::make(
    std::shared_ptr<UnixSocket> socket, IndicatorLog log,
    std::shared_ptr<agent::shared::DeadlineScheduler> scheduler) {
  return std::shared_ptr<IndicatorSession>(
      new IndicatorSession(std::move(socket), std::move(log), std::move(scheduler)));
}

IndicatorSession::IndicatorSession(std::shared_ptr<UnixSocket> socket, IndicatorLog log,
                                   std::shared_ptr<agent::shared::DeadlineScheduler> scheduler)
    : socket_(std::move(socket)),
      log_(std::move(log)),
      scheduler_(std::move(scheduler)),
      writer_(std::make_shared<base::SerialQueue>(writerLabel)) {}

// A queued write holds the session, so the last reference may go on the
// writer's own thread.
IndicatorSession::~IndicatorSession() { base::ReleaseQueue(std::move(writer_)); }

HandshakeOutcome IndicatorSession::handshake() {
  const auto deadline = agent::shared::adding(scheduler_->now(), IpcLimits::handshakeTimeout);
  scheduler_->schedule(deadline, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->handshakeDeadlinePassed();
  });
  bool helloSent = true;
  try {
    const std::vector<uint8_t> frame =
        ipc::MessageFraming::frame(IndicatorCodec::hello(), IpcLimits::firstMessageMaxBytes);
    socket_->write(frame);
  } catch (const SocketFailure& f) {
    log_.warning(fmt::format("Hello not sent: {}.", f.description()));
    helloSent = false;
  } catch (const FramingViolation& f) {
    log_.warning(fmt::format("Hello not sent: {}.", f.description()));
    helloSent = false;
  }
  const HandshakeOutcome outcome = answer(helloSent);
  std::lock_guard g(lock_);
  answered_ = true;
  if (handshakeTimedOut_) return HandshakeOutcome::end(SessionEnd::disconnected);
  return outcome;
}

HandshakeOutcome IndicatorSession::answer(bool helloSent) {
  // Only the first frame counts; what came behind it stays for `run`.
  uint8_t buffer[handshakeReadBytes];
  const FrameRead read =
      ReadFrame(*socket_, lock_, decoder_, buffer, IpcLimits::firstMessageMaxBytes);
  if (const auto end = AnswerEnd(read)) return HandshakeOutcome::end(*end);
  if (!helloSent) return HandshakeOutcome::end(SessionEnd::disconnected);
  IndicatorInbound inbound;
  try {
    inbound = IndicatorCodec::decode(read.body);
  } catch (const CodecViolation& v) {
    log_.warning(fmt::format("Protocol violation: {}.", v.description()));
    return HandshakeOutcome::end(SessionEnd::protocolViolation);
  }
  const auto* welcome = std::get_if<IndicatorWelcome>(&inbound.value);
  if (!welcome) {
    log_.warning("Protocol violation: no Welcome first.");
    return HandshakeOutcome::end(SessionEnd::protocolViolation);
  }
  if (welcome->protocolVersion != IpcLimits::protocolVersion) {
    return HandshakeOutcome::end(SessionEnd::versionMismatch);
  }
  return HandshakeOutcome::accepted();
}

void IndicatorSession::handshakeDeadlinePassed() {
  {
    std::lock_guard g(lock_);
    if (answered_) return;
    handshakeTimedOut_ = true;
  }
  log_.warning(fmt::format("No answer to Hello within {}.",
                           agent::shared::LogLines::seconds(IpcLimits::handshakeTimeout)));
  socket_->shutdown();
}

SessionEnd IndicatorSession::run(const OnStatus& onStatus, const OnClipboard& onClipboard) {
  std::vector<uint8_t> buffer(readBufferBytes);
  const SessionEnd end = readUntilEnd(buffer, onStatus, onClipboard);
  socket_->shutdown();
  return end;
}

SessionEnd IndicatorSession::readUntilEnd(std::vector<uint8_t>& buffer, const OnStatus& onStatus,
                                          const OnClipboard& onClipboard) {
  for (;;) {
    const FrameRead read = ReadFrame(*socket_, lock_, decoder_, buffer, IndicatorLimits::maxBytes);
    switch (read.kind) {
      case FrameRead::Kind::readFailed:
        return SessionEnd::disconnected;
      case FrameRead::Kind::violation:
        return SessionEnd::protocolViolation;
      case FrameRead::Kind::endOfStream:
        return SessionEnd::closed;
      case FrameRead::Kind::frame:
        break;
    }
    IndicatorInbound inbound;
    try {
      inbound = IndicatorCodec::decode(read.body);
    } catch (const CodecViolation& v) {
      log_.warning(fmt::format("Protocol violation: {}.", v.description()));
      return SessionEnd::protocolViolation;
    }
    if (std::holds_alternative<IndicatorWelcome>(inbound.value)) {
      log_.warning("Protocol violation: Welcome again.");
      return SessionEnd::protocolViolation;
    }
    if (const auto* status = std::get_if<IndicatorStatus>(&inbound.value)) {
      onStatus(*status);
    } else if (const auto* clip = std::get_if<IndicatorClipboardText>(&inbound.value)) {
      onClipboard(clip->text);
    }
  }
}

void IndicatorSession::send(IndicatorOutbound message) {
  if (const auto* clip = message.as<IndicatorOutbound::ClipboardText>()) {
    bool pending;
    {
      std::lock_guard g(lock_);
      pending = clipboard_.has_value();
      clipboard_ = clip->text;
    }
    if (pending) return;  // the write already queued takes the newest text
    writer_->Post([self = shared_from_this()] {
      std::optional<std::string> text;
      {
        std::lock_guard g(self->lock_);
        text.swap(self->clipboard_);
      }
      if (text) self->write(IndicatorOutbound::clipboardText(std::move(*text)));
    });
    return;
  }
  writer_->Post([self = shared_from_this()] { self->write(IndicatorOutbound::stop()); });
}

void IndicatorSession::write(const IndicatorOutbound& message) {
  try {
    const std::vector<uint8_t> frame =
        ipc::MessageFraming::frame(IndicatorCodec::encode(message), IndicatorLimits::maxBytes);
    socket_->write(frame);
  } catch (const SocketFailure& f) {
    log_.warning(fmt::format("Write failed: {}.", f.description()));
    socket_->shutdown();
  } catch (const FramingViolation& f) {
    log_.warning(fmt::format("Write failed: {}.", f.description()));
    socket_->shutdown();
  }
}

void IndicatorSession::close() { socket_->shutdown(); }

IndicatorConnection::Opened IndicatorConnection::open(
    const IndicatorLog& log, std::shared_ptr<agent::shared::DeadlineScheduler> scheduler) {
  return open(IndicatorLimits::socketPath, serverUserID, log, std::move(scheduler));
}

IndicatorConnection::Opened IndicatorConnection::open(
    std::string_view path, uint32_t expectedUserID, const IndicatorLog& log,
    std::shared_ptr<agent::shared::DeadlineScheduler> scheduler) {
  std::shared_ptr<UnixSocket> socket;
  try {
    socket = UnixSocket::connect(path, IpcLimits::handshakeTimeout);
  } catch (const SocketFailure& f) {
    const bool denied = f.code() == EPERM || f.code() == EACCES;
    return Opened{nullptr, denied ? SessionEnd::accessDenied : SessionEnd::noService};
  }
  try {
    agent::shared::ServerPeerCheck::check(*socket, expectedUserID);
  } catch (const PeerCheckFailure& f) {
    log.warning(fmt::format("Server refused: {}.", f.description()));
    const bool untrusted = f.kind() == PeerCheckFailure::Case::untrusted;
    return Opened{nullptr, untrusted ? SessionEnd::untrustedServer : SessionEnd::disconnected};
  }
  auto session = IndicatorSession::make(std::move(socket), log, std::move(scheduler));
  const HandshakeOutcome outcome = session->handshake();
  if (outcome.isAccepted()) return Opened{std::move(session), std::nullopt};
  return Opened{nullptr, outcome.ended};
}

}  // namespace trd::indicator
