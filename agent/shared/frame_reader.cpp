#include "agent/shared/frame_reader.h"

namespace trd::agent::shared {

FrameRead ReadFrame(UnixSocket& socket, std::mutex& lock, ipc::FrameDecoder& decoder,
                    std::span<uint8_t> buffer, int64_t maxLength) {
  FrameRead read;
  for (;;) {
    {
      std::lock_guard g(lock);
      try {
        if (auto body = decoder.next(maxLength)) {
          read.kind = FrameRead::Kind::frame;
          read.body = std::move(*body);
          return read;
        }
      } catch (const ipc::FramingViolation& v) {
        read.kind = FrameRead::Kind::violation;
        read.violation = v;
        return read;
      }
    }
    size_t n = 0;
    try {
      n = socket.read(buffer);
    } catch (const SocketFailure& f) {
      read.kind = FrameRead::Kind::readFailed;
      read.failure = f;
      return read;
    }
    std::lock_guard g(lock);
    if (n > 0) {
      decoder.append(buffer.first(n));
      continue;
    }
    try {
      decoder.finish();
    } catch (const ipc::FramingViolation& v) {
      read.kind = FrameRead::Kind::violation;
      read.violation = v;
      return read;
    }
    read.kind = FrameRead::Kind::endOfStream;
    return read;
  }
}

std::optional<SessionEnd> AnswerEnd(const FrameRead& read) {
  switch (read.kind) {
    case FrameRead::Kind::violation:
      return SessionEnd::protocolViolation;
    case FrameRead::Kind::readFailed:
      return SessionEnd::disconnected;
    case FrameRead::Kind::endOfStream:
      return SessionEnd::refused;
    case FrameRead::Kind::frame:
      break;
  }
  return std::nullopt;
}

}  // namespace trd::agent::shared
