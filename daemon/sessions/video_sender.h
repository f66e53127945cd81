#pragma once

#include <cstdint>
#include <span>

namespace trd::daemon::sessions {

// Where the video relay sends one viewer's access units (the session's video
// track). False when the unit couldn't be sent; the relay then waits for a
// keyframe.
class IVideoSender {
 public:
  virtual ~IVideoSender() = default;
  virtual bool TrySendFrame(std::span<const uint8_t> access_unit) = 0;
};

}  // namespace trd::daemon::sessions
