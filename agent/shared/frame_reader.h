// Reading a connection frame by frame, for sessions whose frame decoder other
// threads touch too: the decoder is used under the session's lock, the socket
// is read outside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "agent/shared/session_end.h"
#include "agent/shared/unix_socket.h"
#include "ipc/message_framing.h"

namespace trd::agent::shared {

struct FrameRead {
  enum class Kind {
    frame,        // `body` holds the next frame's body
    violation,    // a zero length, a length over the limit, or the stream ended inside a frame
    readFailed,   // the socket read failed
    endOfStream,  // the stream ended between frames
  };
  Kind kind = Kind::endOfStream;
  std::vector<uint8_t> body;
  std::optional<ipc::FramingViolation> violation;
  std::optional<SocketFailure> failure;
};

// The next frame of at most `maxLength` bytes: taken from `decoder` under
// `lock`, and while none is whole, read from `socket` into `buffer` (with the
// lock released) and appended.
FrameRead ReadFrame(UnixSocket& socket, std::mutex& lock, ipc::FrameDecoder& decoder,
                    std::span<uint8_t> buffer, int64_t maxLength);

// How a handshake ends when the daemon's first answer is no frame: a framing
// violation is a protocol violation, a failed read a lost connection, and the
// end of the stream a refusal. None for a frame.
std::optional<SessionEnd> AnswerEnd(const FrameRead& read);

}  // namespace trd::agent::shared
