// The agent's conversation with the daemon on "helper.sock": connect, check that
// the server is root's, Hello and Welcome, then a reader thread that routes the
// daemon's messages, a writer thread that drains the outbox, and a heartbeat of
// health messages. A session ends exactly once, with the SessionEnd that the
// agent turns into its exit code.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/deadline_scheduler.h"
#include "agent/shared/helper_health_state.h"
#include "agent/shared/helper_log.h"
#include "agent/shared/helper_outbox.h"
#include "agent/shared/session_end.h"
#include "agent/shared/unix_socket.h"
#include "ipc/message_framing.h"

namespace trd::agent::shared {

// How a handshake went: accepted, or ended with the reason.
struct HandshakeOutcome {
  std::optional<SessionEnd> ended;  // none: accepted
  static HandshakeOutcome accepted() { return {}; }
  static HandshakeOutcome end(SessionEnd e) { return {e}; }
  bool isAccepted() const { return !ended.has_value(); }
  friend bool operator==(const HandshakeOutcome&, const HandshakeOutcome&) = default;
};

// Calls the agent's parts for each daemon message, in arrival order.
class SessionRouter {
 public:
  SessionRouter(std::shared_ptr<VideoControlling> video, std::shared_ptr<InputReceiving> input,
                std::shared_ptr<GrantsRequesting> grants)
      : video_(std::move(video)), input_(std::move(input)), grants_(std::move(grants)) {}
  void route(const DaemonMessage& message) const;

 private:
  std::shared_ptr<VideoControlling> video_;
  std::shared_ptr<InputReceiving> input_;
  std::shared_ptr<GrantsRequesting> grants_;
};

class HelperSession : public std::enable_shared_from_this<HelperSession> {
 public:
  static constexpr const char* heartbeatObserver = "HelperSession.heartbeat";
  // One largest daemon frame with its header.
  static constexpr size_t readBufferBytes = 65'540;
  // How long a failed write waits for the reader to record a better end.
  static constexpr std::chrono::nanoseconds writeFailureGrace = std::chrono::milliseconds(500);

  // `log` must outlive the session's threads.
  static std::shared_ptr<HelperSession> Make(std::shared_ptr<UnixSocket> socket,
                                             std::shared_ptr<HelperOutbox> outbox,
                                             std::shared_ptr<HelperHealthState> health,
                                             std::shared_ptr<DeadlineScheduler> scheduler,
                                             HelperLog& log);

  // Sends the Hello and waits at most the handshake limit for the Welcome.
  // Called once, before `start`; blocks the calling thread.
  HandshakeOutcome handshake(bool quiet);
  // Starts the heartbeat, the writer and the reader. `onMessage` runs on the
  // reader thread for each daemon message; `onEnd` once, on the reader thread,
  // after the writer has finished.
  void start(std::function<void(const DaemonMessage&)> onMessage,
             std::function<void(SessionEnd)> onEnd);
  // Ends the session as `closed`; any thread, any time, idempotent.
  void close();

  const std::shared_ptr<HelperOutbox>& outbox() const { return outbox_; }
  const std::shared_ptr<UnixSocket>& socket() const { return socket_; }

 private:
  HelperSession(std::shared_ptr<UnixSocket> socket, std::shared_ptr<HelperOutbox> outbox,
                std::shared_ptr<HelperHealthState> health,
                std::shared_ptr<DeadlineScheduler> scheduler, HelperLog& log);

  HandshakeOutcome boundedAnswer();
  bool sendHello();
  HandshakeOutcome answer(bool helloSent);
  void handshakeDeadlinePassed();
  void scheduleBeat(std::optional<UptimeInstant> at, std::optional<int64_t> generation);
  void beat(std::optional<int64_t> generation);
  void writeLoop();
  void readLoop(std::function<void(const DaemonMessage&)> onMessage,
                std::function<void(SessionEnd)> onEnd);
  SessionEnd readUntilEnd(const std::function<void(const DaemonMessage&)>& onMessage);
  void end(SessionEnd how);

  const std::shared_ptr<UnixSocket> socket_;
  const std::shared_ptr<HelperOutbox> outbox_;
  const std::shared_ptr<HelperHealthState> health_;
  const std::shared_ptr<DeadlineScheduler> scheduler_;
  HelperLog& log_;

  std::mutex lock_;  // guards the state below only
  ipc::FrameDecoder decoder_;
  std::optional<SessionEnd> end_;
  int64_t heartbeat_ = 0;
  bool answered_ = false;
  bool handshakeTimedOut_ = false;
  bool quietHandshake_ = false;
  bool started_ = false;

  std::mutex writerLock_;
  std::condition_variable writerCondition_;
  bool writerDone_ = false;
};

// A series of connection attempts whose failures are logged from the first only.
class ConnectRetries {
 public:
  int64_t failures() const {
    std::lock_guard g(lock_);
    return failures_;
  }

 private:
  friend struct HelperConnection;
  mutable std::mutex lock_;
  int64_t failures_ = 0;
};

struct HelperConnection {
  static constexpr uint32_t serverUserID = 0;

  // An accepted session (handshake done, not started) or the end of a failed
  // attempt.
  struct Opened {
    std::shared_ptr<HelperSession> session;
    std::optional<SessionEnd> ended;
  };
  using MakeSession = std::function<std::shared_ptr<HelperSession>(std::shared_ptr<UnixSocket>)>;
  using Connect = std::function<std::shared_ptr<UnixSocket>()>;

  // Connects to "helper.sock", checks that the server is root's, and runs the
  // handshake. Blocks the calling thread.
  static Opened open(const MakeSession& makeSession, ConnectRetries* retries, HelperLog& log);
  // The general form: `connect` makes the socket, `expectedUserID` is the user
  // the server must run as.
  static Opened open(const Connect& connect, uint32_t expectedUserID,
                     const MakeSession& makeSession, ConnectRetries* retries, HelperLog& log);

  // The login-window agent's wiring: routes without grant requests, and when the
  // session ends releases held input, stops the video, then calls `finish`.
  static void run(const std::shared_ptr<HelperSession>& session,
                  std::shared_ptr<VideoControlling> video, std::shared_ptr<InputReceiving> input,
                  std::shared_ptr<InputInjecting> injector, std::function<void(SessionEnd)> finish);
};

}  // namespace trd::agent::shared
