// The small interfaces through which the agent's parts meet: the IPC session and
// its router, video, desktop tracking, input injection and grant requests never
// name each other's classes. Every operation returns promptly; a conformer with
// lengthy work hands it to its own queue or thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "agent/shared/message_model.h"

namespace trd::agent::shared {

// Where the agent's messages for the daemon go. `post` never blocks.
class HelperPosting {
 public:
  virtual ~HelperPosting() = default;
  // True when the message was taken in, false when it was dropped.
  virtual bool post(HelperMessage message) = 0;
};

// How a part raises and withdraws its faults.
class HealthReporting {
 public:
  virtual ~HealthReporting() = default;
  virtual void set(HelperFault fault, const std::string& by) = 0;
  virtual void clear(const std::string& reporter) = 0;
  // By default a sequence of calls: `set` for each pair, then `clear` for each
  // reporter.
  virtual void change(const std::vector<std::pair<HelperFault, std::string>>& setting,
                      const std::vector<std::string>& clearing);
};

// What the daemon's video requests drive.
class VideoControlling {
 public:
  virtual ~VideoControlling() = default;
  virtual void start(EncoderSettings settings) = 0;
  virtual void stop() = 0;
  virtual void apply(EncoderSettings settings) = 0;
  virtual void requestKeyframe() = 0;
};

class VideoStopping : public VideoControlling {
 public:
  using VideoControlling::stop;
  // Stops as `stop` does and calls `then` once the video has stopped, on any
  // thread.
  virtual void stop(std::function<void()> then) = 0;
};

// What puts input into the session.
class InputInjecting {
 public:
  virtual ~InputInjecting() = default;
  virtual void inject(InputEvent event) = 0;
  virtual void releaseAll() = 0;
};

// How input from the daemon enters the agent.
class InputReceiving {
 public:
  virtual ~InputReceiving() = default;
  virtual void receive(InputEvent event, uint32_t desktopSequence) = 0;
  virtual void videoStopped() = 0;
};

// How the input side learns of a desktop boundary.
class DesktopSwitchHandling {
 public:
  virtual ~DesktopSwitchHandling() = default;
  virtual void desktopWillSwitch(uint32_t to) = 0;
};

// How the daemon's grant requests reach the system; the outcome shows in later
// grant readings, not in a result.
class GrantsRequesting {
 public:
  virtual ~GrantsRequesting() = default;
  virtual void request(HelperGrant grant) = 0;
};

// Ignores every grant request: the login-window agent routes with it.
class NoGrantsRequests final : public GrantsRequesting {
 public:
  void request(HelperGrant) override {}
};

}  // namespace trd::agent::shared
