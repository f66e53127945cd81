// How the supervisor hands what it learns from the agent to the rest of the daemon: each
// agent message with its console view, each change of agent, each move of the console; the
// composite that forwards to the daemon's sinks in their fixed order; and the per-connection
// watch that notices video frames stopped coming.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "Ipc/local_ipc.pb.h"
#include "daemon/supervision/console_session.h"

namespace trd::daemon::supervision {

class IHelperSink {
 public:
  virtual ~IHelperSink() = default;
  // Every agent message but health, with the console view after it; the next message is read
  // only when this completes.
  virtual boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                            const ConsoleView& view) = 0;
  // A new agent was accepted (before it is served), or a connection ended (after clean-up).
  virtual void OnHelperChanged() = 0;
  // The console moves away from the served session, to one whose owner is of `kind`.
  virtual void OnConsoleMoving(ConsoleOwnerKind /*kind*/) {}
};

// Forwards every call to its sinks in order; a message reaches the next sink only once the
// previous one has completed, and a sink's failure stops it there.
class CompositeHelperSink final : public IHelperSink {
 public:
  explicit CompositeHelperSink(std::vector<std::shared_ptr<IHelperSink>> sinks);
  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const ConsoleView& view) override;
  void OnHelperChanged() override;
  void OnConsoleMoving(ConsoleOwnerKind kind) override;
  size_t Count() const { return sinks_.size(); }

 private:
  std::vector<std::shared_ptr<IHelperSink>> sinks_;
};

// One per agent connection; shared between the read loop and the frames watch through atomic
// fields only.
class FrameWatch {
 public:
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();

  void Frame(int64_t now) { last_frame_.exchange(now); }
  void Health(const std::vector<pb::HelperFault>& faults, int64_t now);
  // Whether frames stopped: video on, capture working, and `timeout_ms` passed since the latest
  // of video on, the last frame and capture coming back. Sets `Stopped` when so.
  bool Check(bool video_on, int64_t since, int64_t now, int64_t timeout_ms);
  bool Stopped() const { return stopped_.load(); }

 private:
  std::atomic<int64_t> last_frame_{kNever};
  std::atomic<int64_t> capture_back_at_{kNever};
  std::atomic<bool> capture_broken_{false};
  std::atomic<bool> stopped_{false};
};

}  // namespace trd::daemon::supervision
