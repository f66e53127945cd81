// The agent's one queue of messages to the daemon. Any thread posts without
// blocking; the session's writer takes them in order: control messages first, a
// held-over Stop Sharing and desktop change next, video frames last. Video frames
// are the first to be refused; a desktop change or a Stop Sharing is never lost to
// a full queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "agent/shared/agent_interfaces.h"
#include "agent/shared/message_model.h"
#include "ipc/shared_limits.h"

namespace trd::agent::shared {

class HelperOutbox final : public HelperPosting {
 public:
  // What the HelperToService envelope adds at most around a frame's access unit.
  static constexpr int64_t maxFrameEnvelopeBytes = 23;
  static constexpr int64_t maxAccessUnitBytes =
      ipc::IpcLimits::helperToServiceMaxBytes - maxFrameEnvelopeBytes;

  bool post(HelperMessage message) override;
  // The next message to send; blocks while open and empty; none once closed.
  std::optional<HelperMessage> next();
  // Closes for good, discards everything held and wakes every waiter.
  void close();

 private:
  std::mutex lock_;
  std::condition_variable condition_;
  std::deque<HelperMessage> messages_;
  std::deque<HelperMessage> frames_;
  std::optional<HelperMessage> desktop_;
  std::optional<HelperMessage> userStop_;
  bool closed_ = false;
};

}  // namespace trd::agent::shared
