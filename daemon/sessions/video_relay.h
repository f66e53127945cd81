// The agent's encoded video to the one attached viewer, and the viewer's needs back to the
// agent: start and stop of video, encoder settings and keyframe requests.
//
// One object for the daemon and the first of the agent message sinks. A viewer session
// attaches itself when its video track opens and detaches when it closes; it hands in the
// viewer's keyframe requests, receiver reports, bandwidth estimates and quality requests, which
// go to the viewer's bitrate controller and statistics.
//
// A viewer starts awaiting a keyframe and awaits one again after a change of agent, a failed
// send and whenever the console view isn't settled: until then only a keyframe is sent, and
// the first other frame asks the agent for one.
//
// Locks, in their order: the switch lock (the viewer's desktop-switch state), the state lock
// (the attached viewer and its keyframe and timing flags), the viewer's bitrate lock (every call
// on its controller and the encoder settings it causes). No lock is held while a frame goes to
// the track or a log entry is written.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/host/logging/logger.h"
#include "daemon/host/logging/supervision_events.h"
#include "daemon/remote/active_sessions.h"
#include "daemon/sessions/bitrate_controller.h"
#include "daemon/sessions/video_sender.h"
#include "daemon/sessions/video_stats.h"
#include "daemon/supervision/helper_link.h"
#include "daemon/supervision/helper_sink.h"

namespace trd::daemon::sessions {

namespace pb = ::tovanremotedesktop::ipc::v1;

// The session, told that the console moves to another session and the video pauses.
class IDesktopSwitchNotices {
 public:
  virtual ~IDesktopSwitchNotices() = default;
  virtual void Switching(ConsoleOwnerKind to) = 0;
};

// The session's control channel: false when the message couldn't go (no "hello" yet, a
// refusal of the engine, a closed channel).
class IControlSender {
 public:
  virtual ~IControlSender() = default;
  virtual bool SendControl(const std::string& message) = 0;
};

class IVideoRelayLog {
 public:
  virtual ~IVideoRelayLog() = default;
  // The first frame since the agent was told to start, as it reached the daemon.
  virtual void FrameFromHelper(std::chrono::nanoseconds elapsed, bool keyframe, size_t bytes) = 0;
  // The first frame since then that went to the viewer.
  virtual void FirstFrame(std::chrono::nanoseconds elapsed, bool keyframe, size_t bytes) = 0;
  virtual void Stats(const VideoStatsSample& sample) = 0;
};

class VideoRelayLog final : public IVideoRelayLog {
 public:
  explicit VideoRelayLog(const host::logging::LoggerFactory& loggers) : log_(loggers) {}
  void FrameFromHelper(std::chrono::nanoseconds elapsed, bool keyframe, size_t bytes) override;
  void FirstFrame(std::chrono::nanoseconds elapsed, bool keyframe, size_t bytes) override;
  void Stats(const VideoStatsSample& sample) override;

 private:
  host::logging::EventLog<host::logging::VideoRelayLogEvents> log_;
};

class VideoRelay final : public supervision::IHelperSink {
 public:
  using TimeSource = std::function<std::chrono::steady_clock::time_point()>;
  using Instant = BitrateController::Instant;

  // A missing link is an argument error ("link"); without a log nothing is logged.
  explicit VideoRelay(std::shared_ptr<supervision::HelperLink> link,
                      std::shared_ptr<IVideoRelayLog> log = nullptr,
                      TimeSource time = &std::chrono::steady_clock::now);

  // Attaches the session's viewer and queues `start_video` with the controller's current
  // target; answers whether the agent's queue took it. Handoff, sender and controller are
  // required (argument errors "handoff", "sender", "bitrate"); with a viewer attached it fails
  // with the invalid-operation error "A viewer is already attached.".
  bool Attach(std::shared_ptr<remote::AccountHandoff> handoff, std::shared_ptr<IVideoSender> sender,
              std::shared_ptr<BitrateController> bitrate,
              std::shared_ptr<IDesktopSwitchNotices> notices,
              std::shared_ptr<IControlSender> control);
  // Forgets the viewer (queues `stop_video`, logs its last statistics).
  void Detach();
  bool IsAttached() const;

  void OnKeyframeRequested();
  std::optional<VideoTarget> OnReport(double loss,
                                      std::optional<std::chrono::nanoseconds> round_trip,
                                      Instant now);
  std::optional<VideoTarget> OnRemb(uint32_t estimate, Instant now);
  std::optional<VideoTarget> OnQuality(uint32_t max_bitrate, uint32_t max_frame_rate, Instant now);

  boost::asio::awaitable<void> OnHelperMessageAsync(const pb::HelperToService& message,
                                                    const supervision::ConsoleView& view) override;
  void OnHelperChanged() override;
  void OnConsoleMoving(ConsoleOwnerKind kind) override;

  // The work of one agent message without the coroutine frame (the sink's body).
  void OnHelperMessage(const pb::HelperToService& message, const supervision::ConsoleView& view);

 private:
  enum class SwitchState { None, Moving, Switched };
  struct Viewer;

  std::shared_ptr<Viewer> Current() const;
  bool Admitted(const std::shared_ptr<Viewer>& viewer, const supervision::ConsoleView& view);
  void Forward(const pb::VideoFrame& frame, const supervision::ConsoleView& view);
  void EndSwitch(const std::shared_ptr<Viewer>& viewer);
  template <class Operation>
  std::optional<VideoTarget> Retarget(const std::shared_ptr<Viewer>& viewer, Operation&& operation);
  void LogStatsIfDue(const std::shared_ptr<Viewer>& viewer);
  VideoTarget TargetOf(Viewer& viewer);
  bool QueueStart(VideoTarget target);
  void QueueKeyframeRequest();

  std::shared_ptr<supervision::HelperLink> link_;
  std::shared_ptr<IVideoRelayLog> log_;
  TimeSource time_;
  std::mutex switch_mutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<Viewer> viewer_;
};

}  // namespace trd::daemon::sessions
