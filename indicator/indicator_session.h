// The indicator's end of "indicator.sock": open the socket, check that the
// daemon's end is root's, Hello and Welcome; then read the daemon's status
// pushes and clipboard texts until the connection ends, and write the local
// Stop and clipboard text on a writer queue of the session's own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_session.h"
#include "agent/shared/indicator_codec.h"
#include "agent/shared/session_end.h"
#include "agent/shared/unix_socket.h"
#include "base/serial_queue.h"
#include "indicator/indicator_log.h"
#include "ipc/message_framing.h"

namespace trd::indicator {

using agent::shared::HandshakeOutcome;
using agent::shared::IndicatorOutbound;
using agent::shared::IndicatorStatus;
using agent::shared::SessionEnd;

class IndicatorSession : public std::enable_shared_from_this<IndicatorSession> {
 public:
  // The first frame with its length prefix.
  static constexpr size_t handshakeReadBytes = 68;
  static constexpr size_t readBufferBytes = 65'536;
  static constexpr const char* writerLabel = "IndicatorSession.writer";

  using OnStatus = std::function<void(const IndicatorStatus&)>;
  using OnClipboard = std::function<void(const std::string&)>;

  static std::shared_ptr<IndicatorSession> make(
      std::shared_ptr<agent::shared::UnixSocket> socket, IndicatorLog log,
      std::shared_ptr<agent::shared::DeadlineScheduler> scheduler);
  ~IndicatorSession();
  IndicatorSession(const IndicatorSession&) = delete;
  IndicatorSession& operator=(const IndicatorSession&) = delete;

  // Sends the Hello and waits for the daemon's first frame, at most the
  // handshake limit. Blocks the calling thread.
  HandshakeOutcome handshake();
  // Reads until the connection ends, calling `onStatus` and `onClipboard` on
  // the calling thread in arrival order; then shuts the socket down.
  SessionEnd run(const OnStatus& onStatus, const OnClipboard& onClipboard);
  // Queues a message for the writer and returns at once. Clipboard texts that
  // wait for the writer are replaced by newer ones; stops are never merged.
  void send(IndicatorOutbound message);
  // Shuts the socket down both ways; the reader then ends the session.
  void close();

 private:
  IndicatorSession(std::shared_ptr<agent::shared::UnixSocket> socket, IndicatorLog log,
                   std::shared_ptr<agent::shared::DeadlineScheduler> scheduler);

  HandshakeOutcome answer(bool helloSent);
  void handshakeDeadlinePassed();
  SessionEnd readUntilEnd(std::vector<uint8_t>& buffer, const OnStatus& onStatus,
                          const OnClipboard& onClipboard);
  void write(const IndicatorOutbound& message);

  const std::shared_ptr<agent::shared::UnixSocket> socket_;
  const IndicatorLog log_;
  const std::shared_ptr<agent::shared::DeadlineScheduler> scheduler_;

  std::mutex lock_;  // the state below; never held across I/O, encoding or logging
  ipc::FrameDecoder decoder_;
  bool answered_ = false;
  bool handshakeTimedOut_ = false;
  std::optional<std::string> clipboard_;

  std::shared_ptr<base::SerialQueue> writer_;
};

namespace IndicatorConnection {

struct Opened {
  std::shared_ptr<IndicatorSession> session;  // accepted
  std::optional<SessionEnd> ended;            // or how the attempt ended
};

inline constexpr uint32_t serverUserID = 0;

// Opens "indicator.sock". Blocks the calling thread.
Opened open(const IndicatorLog& log, std::shared_ptr<agent::shared::DeadlineScheduler> scheduler);
// The general form: the socket at `path`, whose server must run as `expectedUserID`.
Opened open(std::string_view path, uint32_t expectedUserID, const IndicatorLog& log,
            std::shared_ptr<agent::shared::DeadlineScheduler> scheduler);

}  // namespace IndicatorConnection

}  // namespace trd::indicator
