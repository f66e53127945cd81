// Test support: the daemon's own helper channel (its handshake, frame reader
// and message checks) serving one agent connection, for tests that run the
// agent against the real daemon side.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Ipc/local_ipc.pb.h"

namespace trd::agent::app::testing {

// Runs the daemon's handshake and read loop on `fd` (which it owns) on a
// thread of its own; calls `onMessage` for each checked agent message and
// `onEnd` once with the channel's end reason as text.
class DaemonChannelRun {
 public:
  static std::unique_ptr<DaemonChannelRun> Start(
      int fd, std::function<void(const tovanremotedesktop::ipc::v1::HelperToService&)> onMessage,
      std::function<void(std::string)> onEnd);
  virtual ~DaemonChannelRun() = default;
};

}  // namespace trd::agent::app::testing
